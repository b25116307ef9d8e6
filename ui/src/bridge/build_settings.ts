// Build settings of the vendor cloud sign-in: the two hosted projects and their publishable keys.
// They come from the build environment; an unset value leaves the sign-in unconfigured.
export const AGENTS_PROJECT_URL: string = import.meta.env.VITE_AGENTS_PROJECT_URL ?? '';
export const AGENTS_PUBLISHABLE_KEY: string = import.meta.env.VITE_AGENTS_PUBLISHABLE_KEY ?? '';
export const ENGINE_PROJECT_URL: string = import.meta.env.VITE_ENGINE_PROJECT_URL ?? '';
export const ENGINE_PUBLISHABLE_KEY: string = import.meta.env.VITE_ENGINE_PUBLISHABLE_KEY ?? '';
/** Host of the vendor website opened in the system browser (workspace, agent pages, builder). */
export const VENDOR_SITE: string = import.meta.env.VITE_VENDOR_SITE ?? '';
