// Counting of content-security-policy violations for the support log. The first violation also
// records the policy the browser enforces; after the limit only the count goes on.

export const CSP_LINE_LIMIT = 25;

export class ViolationCounter {
  count = 0;
  private policy_logged = false;

  /** The log lines one violation produces, in order. */
  on_violation(policy: string, directive: string, blocked: string | null | undefined): string[] {
    const lines: string[] = [];
    this.count += 1;
    if (!this.policy_logged) {
      lines.push('CSP in force (from the browser): ' + policy);
      this.policy_logged = true;
    }
    if (this.count <= CSP_LINE_LIMIT)
      lines.push(`CSP violation ${this.count}: ${directive} blocked ${blocked ? blocked : '(inline)'}`);
    if (this.count === CSP_LINE_LIMIT)
      lines.push(
        `CSP violations: more than ${CSP_LINE_LIMIT}, further lines suppressed. Total is reported on exit.`,
      );
    return lines;
  }

  /** The closing line when the page unloads, or null without violations. */
  on_unload(): string | null {
    return this.count > 0 ? `CSP violations this session: ${this.count}` : null;
  }
}
