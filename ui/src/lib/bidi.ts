// Direction controls inside outside text (names, subjects, file names) can make it read as
// something else: "invoice\u202Efdp.exe" shows as "invoiceexe.pdf".

const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

/** The text without direction marks, embeddings, overrides and isolates. */
export const without_bidi_controls = (text: string): string => text.replace(BIDI_CONTROLS, '');
