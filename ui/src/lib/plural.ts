/** Counted texts: the singular for exactly 1, the plural for every other count, zero included. */
export const plural = (n: number, one: string, many: string): string => (n === 1 ? one : many);

/** A count in the reader's local number format. */
export const local_number = (n: number): string => new Intl.NumberFormat().format(n);
