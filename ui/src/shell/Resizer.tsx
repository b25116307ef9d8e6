// The drag handle between two columns of the layout (the sidebar and the mail list): dragged, it
// resizes the column; double-clicked, it puts the column back to its width.
import { reset_width, start_resize } from './navigation';

export function Resizer({ panel }: { panel: 'sidebar' | 'list' }) {
  return (
    <div
      class="resizer"
      data-resizer={panel}
      title="Drag to resize · double-click to reset"
      onMouseDown={(ev) => {
        ev.preventDefault();
        start_resize(panel, ev.clientX, () => window.innerWidth);
      }}
      onDblClick={() => reset_width(panel, window.innerWidth)}
    />
  );
}
