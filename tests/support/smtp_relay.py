# A real SMTP submission server for tests (aiosmtpd): STARTTLS on one port, implicit TLS on
# another, AUTH PLAIN/LOGIN for one user after TLS, SMTPUTF8 offered when the last argument is
# "smtputf8". Each accepted mail is written to the spool
# folder as N.eml with its recipients in N.rcpt, for the test kit to deliver into Dovecot.
import asyncio, os, ssl, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

cert, key, spool, user, password, starttls_port, tls_port, utf8, address = sys.argv[1:10]
smtputf8 = utf8 == "smtputf8"
counter = [0]

class Spool:
    async def handle_DATA(self, server, session, envelope):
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
