// One received message's body in a frame that runs no script and, until the user asks, loads
// nothing from outside. The frame grows to its content so the reader scrolls as one page.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { open_external } from '../bridge/commands';
import { client_log, is_desktop } from '../bridge/invoke';
import { READER_FONT_STACK } from '../bridge/stored_keys';
import { TimerScope } from '../lib/clock';
import { shell } from '../shell/state';
import { build_mail_document, opens_outside } from './mail_document';

export interface MailHtmlViewProps {
  html?: string;
  text?: string;
  fontPx?: number;
  zoom?: number;
  fontFamily?: string;
  /** Without its banners the frame stays as it is: images held and the original layout. */
  banners?: boolean;
  title?: string;
}

const FIRST_HEIGHT = 220;

/**
 * No script ever runs in the frame, and nothing it opens may leave the sandbox. WebKitGTK runs no
 * event listener in a script-less frame, the page's link handler included; there a left click on
 * a link asks for a new window, which the shell never creates: it hands http, https, mailto and
 * tel to the system and drops everything else. Where the handler runs, it decides first.
 */
export const FRAME_SANDBOX = 'allow-same-origin allow-popups';

export function MailHtmlView({
  html = '',
  text = '',
  fontPx = 14,
  zoom = 1,
  fontFamily = READER_FONT_STACK.system,
  banners = true,
  title = 'Message',
}: MailHtmlViewProps) {
  // "Show images" belongs to one document: another message starts blocked again.
  const [images_for, set_images_for] = useState<{ html: string; text: string } | null>(null);
  const images = images_for != null && images_for.html === html && images_for.text === text;
  const [fit, set_fit] = useState(false);
  const [height, set_height] = useState(FIRST_HEIGHT);
  const [wider, set_wider] = useState(false);
  const frame = useRef<HTMLIFrameElement>(null);
  const flags = useRef({ clipped: false, unsettled: false });
  const observer = useRef<ResizeObserver | null>(null);
  const timers = useRef(new TimerScope());

  const dark = shell.theme.value === 'dark';
  const built = useMemo(
    () => build_mail_document({ html, text, fontPx, zoom, fontFamily, images, fit, dark }),
    [html, text, fontPx, zoom, fontFamily, images, fit, dark],
  );

  const measure = () => {
    try {
      const f = frame.current;
      const body = f?.contentDocument?.body;
      if (!f || !body) return;
      set_wider(body.scrollWidth - body.clientWidth > 4);
      const parent = f.parentElement;
      if (parent && f.offsetWidth - parent.clientWidth > 2 && !flags.current.clipped) {
        flags.current.clipped = true;
        void client_log(
          `mailview: frame ${Math.round(f.offsetWidth)}px inside a ${Math.round(parent.clientWidth)}px pane — email is being clipped`,
        );
      }
      const chars = (body.textContent ?? '').trim().length;
      const h = body.scrollHeight;
      if (chars > 0 && h < 20) {
        if (!flags.current.unsettled) {
          flags.current.unsettled = true;
          void client_log(`mailview: ${chars} chars of content measured ${h}px — render did not settle`);
        }
        set_height(FIRST_HEIGHT);
        return;
      }
      set_height(Math.max(h + 16, 40));
    } catch {
      // The frame keeps its last height.
    }
  };

  const observe = () => {
    try {
      observer.current?.disconnect();
      const body = frame.current?.contentDocument?.body;
      if (!body || typeof ResizeObserver === 'undefined') return;
      observer.current = new ResizeObserver(() => measure());
      observer.current.observe(body);
    } catch {
      // Measured on load instead.
    }
  };

  useEffect(() => {
    flags.current = { clipped: false, unsettled: false };
    set_height(FIRST_HEIGHT);
    timers.current.after(0, () => {
      observe();
      measure();
    });
  }, [built.doc]);

  useEffect(
    () => () => {
      observer.current?.disconnect();
      timers.current.clear_all();
    },
    [],
  );

  const on_load = () => {
    observe();
    measure();
    timers.current.after(120, measure);
    timers.current.after(600, measure);
    try {
      const doc = frame.current?.contentDocument;
      if (!doc) return;
      doc.addEventListener('click', (ev) => {
        const link = (ev.target as Element | null)?.closest?.('a[href], area[href]');
        if (!link) return;
        ev.preventDefault();
        const href = link.getAttribute('href') ?? '';
        if (opens_outside(href) && ev.button === 0 && is_desktop()) void open_external(href).catch(() => undefined);
      });
      // Middle and other clicks never open anything from a message.
      doc.addEventListener('auxclick', (ev) => {
        if ((ev.target as Element | null)?.closest?.('a, area')) ev.preventDefault();
      });
    } catch {
      // Without the handler the sandbox still keeps every link inside the frame.
    }
  };

  return (
    <div class={'mailview' + (built.dark ? ' plain-dark' : '')}>
      {banners && !images && built.blocked > 0 ? (
        <button class="mv-banner mv-images" onClick={() => set_images_for({ html, text })}>
          Images are hidden, so the sender cannot tell that you opened this.
          <span class="mv-pill">Show images</span>
        </button>
      ) : null}
      {banners && (wider || fit) ? (
        <button class="mv-banner" onClick={() => set_fit(!fit)}>
          {fit ? 'Reflowed to fit this panel · ' : 'This message is wider than the panel · '}
          <span class="mv-pill">{fit ? 'Show the original layout' : 'Fit to width'}</span>
        </button>
      ) : null}
      <iframe
        ref={frame}
        title={title}
        sandbox={FRAME_SANDBOX}
        srcdoc={built.doc}
        onLoad={on_load}
        style={{ width: '100%', border: 'none', background: 'transparent', height: `${height}px`, display: 'block' }}
      />
    </div>
  );
}
