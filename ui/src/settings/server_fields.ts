// The server fields of an inbox as the page checks them before it asks the backend to store
// them: a host to connect to and a port that exists. Pure module.

export interface ServerFields {
  imap_host: string;
  imap_port: number;
  smtp_host: string;
  smtp_port: number;
}

const port_ok = (port: number) => Number.isInteger(port) && port >= 1 && port <= 65535;

/** The sentence that says what is wrong with the fields, the first problem only; null when none. */
export function server_fields_problem(f: ServerFields): string | null {
  if (f.imap_host.trim() === '') return 'Type the IMAP host, the server your mail comes from, such as imap.example.com.';
  if (!port_ok(f.imap_port)) return 'The IMAP port must be a whole number from 1 to 65535, usually 993.';
  if (f.smtp_host.trim() === '') return 'Type the SMTP host, the server your mail goes out through, such as smtp.example.com.';
  if (!port_ok(f.smtp_port)) return 'The SMTP port must be a whole number from 1 to 65535, usually 587 or 465.';
  return null;
}
