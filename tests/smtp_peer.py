"""An SMTP server for the mail tests, on 127.0.0.1.

usage: smtp_peer.py MODE PORT CERT KEY OUTDIR [USER PASSWORD]

MODE: starttls (STARTTLS and AUTH required), tls (TLS from the first byte, AUTH required),
plain (no STARTTLS), noauth (TLS from the first byte, no AUTH offered, mail taken without it). Each accepted mail is decoded by the
email package and written to OUTDIR as one JSON file. Prints "ready" once it listens and runs
until killed.
"""
import email
import email.policy
import json
import logging
import os
import ssl
import sys
import time
import uuid
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def main():
    # The peer's own notes (deprecations, refused handshakes the tests provoke) are noise here.
    warnings.simplefilter("ignore")
    logging.disable(logging.CRITICAL)
    mode, port, cert, key, outdir = sys.argv[1:6]
    user, password = (sys.argv[6:8] + [None, None])[:2]

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            raw = envelope.original_content or envelope.content
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            record = {
                "mailFrom": envelope.mail_from,
                "rcptTos": envelope.rcpt_tos,
                "login": session.auth_data.decode() if isinstance(session.auth_data, bytes) else None,
                "raw": raw.decode("ascii", "replace"),
                "headers": [name for name, _ in msg.items()],
                "from": str(msg["From"]),
                "to": str(msg["To"]),
                "subject": str(msg["Subject"]),
                "body": msg.get_content(),
                "charset": msg.get_content_charset(),
            }
            path = os.path.join(outdir, uuid.uuid4().hex + ".json")
            with open(path + ".tmp", "w") as f:
                json.dump(record, f, ensure_ascii=False)
            os.rename(path + ".tmp", path)
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
              and auth_data.password.decode() == password)
        return AuthResult(success=ok, auth_data=auth_data.login if ok else None)

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    args = {"hostname": "127.0.0.1", "port": int(port)}
    if mode == "starttls":
        args.update(tls_context=ctx, require_starttls=True, authenticator=authenticator, auth_required=True)
    elif mode == "tls":
        args.update(ssl_context=ctx, authenticator=authenticator, auth_required=True, auth_require_tls=False)
    elif mode == "noauth":
        args.update(ssl_context=ctx)
    elif mode != "plain":
        sys.exit("unknown mode " + mode)
    controller = Controller(Handler(), **args)
    controller.start()
    print("ready", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
