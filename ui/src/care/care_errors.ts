// How the care work reports a failure: the backend's error as it came, and its log line.

/** An error exactly as the backend sent it, for the texts shown "as it came". */
export const as_it_came = (e: unknown) => (e instanceof Error ? e.message : String(e));
export const failed = (what: string) => (e: unknown) => console.error(`TavenoMail: ${what} —`, as_it_came(e));
