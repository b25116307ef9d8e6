// Build settings of the vendor cloud sign-in: the two hosted projects and their publishable keys,
// and the vendor's website. The build passes them in; without them the page uses the same
// defaults the build has.
const env = import.meta.env;
const or = (v: string | undefined, fallback: string) => (v ? v : fallback);
export const AGENTS_PROJECT_URL: string = or(env.VITE_AGENTS_PROJECT_URL, 'https://agents-db.tavenolabs.com');
export const AGENTS_PUBLISHABLE_KEY: string = or(env.VITE_AGENTS_PUBLISHABLE_KEY, 'tv_publishable_AgentsProjectPlaceholderKey0001');
export const ENGINE_PROJECT_URL: string = or(env.VITE_ENGINE_PROJECT_URL, 'https://engine-db.tavenolabs.com');
export const ENGINE_PUBLISHABLE_KEY: string = or(env.VITE_ENGINE_PUBLISHABLE_KEY, 'tv_publishable_EngineProjectPlaceholderKey0001');
/** The vendor website opened in the system browser (workspace, agent pages, builder). */
export const VENDOR_SITE: string = or(env.VITE_VENDOR_SITE, 'https://app.tavenolabs.com');

/** The website's host as the texts name it. */
export function vendor_host(): string {
  try {
    return new URL(VENDOR_SITE).host;
  } catch {
    return VENDOR_SITE;
  }
}

export const workspace_page = () => VENDOR_SITE + '/workspace';
export const agent_page = (id: string) => VENDOR_SITE + '/workspace/agents/' + encodeURIComponent(id);
export const builder_page = () => VENDOR_SITE + '/builder';
/** The support mailbox the help form names; the backend posts reports to the vendor's endpoint. */
export const SUPPORT_ADDRESS: string = or(env.VITE_SUPPORT_ADDRESS, 'support@tavenolabs.com');
