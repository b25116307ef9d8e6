# A real SMTP submission server for tests (aiosmtpd): STARTTLS on one port, implicit TLS on
# another, AUTH PLAIN/LOGIN for one user after TLS. Each accepted mail is handed to Dovecot over
# LMTP before the server answers its end of data, once per envelope recipient: into the one
# user's INBOX when the recipient is that user, else into the INBOX of the second user, outside,
# who stands for everybody else on the Internet. Then it is written to the spool folder as N.eml
# with its envelope in N.rcpt, which is what the test kit reads back.
import asyncio, os, smtplib, ssl, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

cert, key, spool, user, password, starttls_port, tls_port, utf8, address, lmtp, outside = sys.argv[1:12]
smtputf8 = utf8 == "smtputf8"
counter = [0]

class Spool:
    async def handle_DATA(self, server, session, envelope):
        sender = envelope.mail_from if envelope.mail_from.isascii() else ""
        try:
            for rcpt in envelope.rcpt_tos:
                target = user if rcpt.lower() == user.lower() else outside
                with smtplib.LMTP(lmtp) as mailbox:
                    mailbox.sendmail(sender, [target], envelope.original_content)
        except (OSError, smtplib.SMTPException) as e:
            return "451 4.3.0 delivery failed: " + str(e)
        counter[0] += 1
        base = os.path.join(spool, str(counter[0]))
        with open(base + ".tmp", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".rcpt", "w", encoding="utf-8") as f:
            f.write(envelope.mail_from + "\n" + "\n".join(envelope.rcpt_tos) + "\n")
        os.rename(base + ".tmp", base + ".eml")
        return "250 2.0.0 delivered"

def check(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login.decode() == user and auth_data.password.decode() == password
    return AuthResult(success=ok, handled=False)

ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
starttls = Controller(Spool(), hostname=address, port=int(starttls_port), tls_context=ctx,
                      require_starttls=True, authenticator=check, auth_required=True, auth_require_tls=True,
                      enable_SMTPUTF8=smtputf8)
implicit = Controller(Spool(), hostname=address, port=int(tls_port), ssl_context=ctx,
                      authenticator=check, auth_required=True, auth_require_tls=False,
                      enable_SMTPUTF8=smtputf8)
starttls.start()
implicit.start()
print("ready", flush=True)
sys.stdin.read()
starttls.stop()
implicit.stop()
