"""Address confirmation and password recovery of the /auth/v1 service: the
one-time links go out through auth.email_outbox, the mail worker and a local
SMTP server, and are followed from the caught mails."""
import email
import email.policy
import re
import urllib.parse

import pytest

from authwire import auth, auth_gateway, call, shape, sign_in, sign_up, wait_until


@pytest.fixture
def mailing_gateway(stage, smtp_server):
    peer = smtp_server()
    c = auth_gateway(stage)
    c.sql("INSERT INTO auth.email_settings (smtp_url, tls, from_addr) VALUES (%s, 'none', 'auth@example.org')",
          (f"smtp://127.0.0.1:{peer.port}",))
    c.sql("UPDATE auth.settings SET site_url = 'http://app.example', external_url = %s",
          (f"http://127.0.0.1:{c.http_port}",))
    yield c, peer
    c.destroy()


def mails_to(peer, address, n):
    """The text parts of the first n mails to the address, once they came."""
    def got():
        found = [m for m in peer.messages if address in m[0].rcpt_tos]
        return found if len(found) >= n else None
    found = wait_until(got, what=f"{n} mail(s) to {address}")
    out = []
    for envelope, _, _ in found[:n]:
        msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
        out.append((msg["Subject"], msg.get_body(("plain",)).get_content()))
    return out


def link_in(text):
    url = re.search(r"(http://\S+/auth/v1/verify\?\S+)", text).group(1)
    return url[url.index("/auth/v1"):], dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))


def stored_after_sending(c, address, n):
    """Text and html as the outbox keeps them, of the first n mails to the
    address, once the worker's cycles that delivered them committed."""
    def got():
        rows = c.sql("SELECT text, html FROM auth.email_outbox WHERE to_addr = %s AND sent_at IS NOT NULL"
                     " ORDER BY id", (address,))
        return rows[:n] if len(rows) >= n else None
    return wait_until(got, what=f"{n} deliveries to {address} recorded")


def test_confirmation(mailing_gateway):
    c, peer = mailing_gateway
    r = auth(c, "GET", "/settings")
    assert r.json["mail_enabled"] is True and r.json["mailer_autoconfirm"] is False

    r = sign_up(c, "nina@example.org", redirect_to="http://app.example/welcome")
    assert r.status == 200 and r.json["email_confirmed_at"] is None
    assert r.json["confirmation_sent_at"] is not None
    # not before the address is confirmed
    r = sign_in(c, "nina@example.org")
    assert (r.status, r.json["error_description"]) == (400, "e-mail address not confirmed")

    [(subject, text)] = mails_to(peer, "nina@example.org", 1)
    assert subject == "Confirm your address"
    path, args = link_in(text)
    assert args["type"] == "signup" and args["redirect_to"] == "http://app.example/welcome"
    # a backup of the outbox holds no working link
    [(stored_text, stored_html)] = stored_after_sending(c, "nina@example.org", 1)
    assert "/auth/v1/verify?type=signup" in stored_text and "<code>" in stored_html
    assert args["token"] not in stored_text + stored_html
    r = call(c, "GET", path)
    assert r.status == 303
    target, _, fragment = r.headers["location"].partition("#")
    assert target == "http://app.example/welcome"
    tokens = dict(urllib.parse.parse_qsl(fragment))
    assert tokens["token_type"] == "bearer" and tokens["type"] == "signup"
    assert auth(c, "GET", "/user", token=tokens["access_token"]).json["email_confirmed_at"]
    assert sign_in(c, "nina@example.org").status == 200

    # the link is good once
    r = call(c, "GET", path)
    assert r.status == 303 and "error=invalid_grant" in r.headers["location"]

    # signing up again with the address looks the same, and its owner is told
    r = sign_up(c, "NINA@example.org", "something else entirely")
    fresh = sign_up(c, "newbie@example.org", "something else entirely")
    assert r.status == fresh.status == 200
    assert shape(r.json) == shape(fresh.json) and r.json["email_confirmed_at"] is None
    (_, _), (subject, text) = mails_to(peer, "nina@example.org", 2)
    assert subject == "Sign-up attempt" and "/verify" not in text


def test_recovery(mailing_gateway):
    c, peer = mailing_gateway
    sign_up(c, "omar@example.org")
    [(_, text)] = mails_to(peer, "omar@example.org", 1)
    assert call(c, "GET", link_in(text)[0]).status == 303

    unknown = auth(c, "POST", "/recover", {"email": "nobody@example.org"})
    known = auth(c, "POST", "/recover", {"email": "Omar@example.org",
                                         "redirect_to": "http://evil.example/steal"})
    assert (known.status, known.raw) == (unknown.status, unknown.raw) == (200, b"{}")
    (_, _), (subject, text) = mails_to(peer, "omar@example.org", 2)
    assert subject == "Reset your password"
    _, args = link_in(text)
    _, (stored_text, stored_html) = stored_after_sending(c, "omar@example.org", 2)
    assert args["token"] not in stored_text + stored_html
    # a redirect to a foreign site is not honoured: the mail does not carry
    # it, nor does the link redirect there
    assert "redirect_to" not in args and "evil.example" not in text
    r = call(c, "GET", "/auth/v1/verify?" + urllib.parse.urlencode(
        {"type": "recovery", "token": "wrong", "redirect_to": "http://evil.example/steal"}))
    assert r.headers["location"].startswith("http://app.example#error=invalid_grant")

    # the code from the mail, as an application would post it
    r = auth(c, "POST", "/verify", {"type": "signup", "token": args["token"]})
    assert (r.status, r.json["error"]) == (400, "invalid_grant")
    r = auth(c, "POST", "/verify", {"type": "recovery", "token": args["token"]})
    assert r.status == 200
    session = r.json
    r = auth(c, "PUT", "/user", {"password": "a completely new one"}, token=session["access_token"])
    assert r.status == 200
    assert sign_in(c, "omar@example.org").status == 400
    assert sign_in(c, "omar@example.org", "a completely new one").status == 200
    assert auth(c, "POST", "/verify", {"type": "recovery", "token": args["token"]}).status == 400
    # nobody@example.org got nothing
    assert not [m for m in peer.messages if "nobody@example.org" in m[0].rcpt_tos]


def test_expired_link(mailing_gateway):
    c, peer = mailing_gateway
    sign_up(c, "pia@example.org")
    [(_, text)] = mails_to(peer, "pia@example.org", 1)
    c.sql("UPDATE auth.one_time_tokens SET expires_at = now() - interval '1 second'")
    r = auth(c, "POST", "/verify", {"type": "signup", "token": link_in(text)[1]["token"]})
    assert (r.status, r.json["error"]) == (400, "invalid_grant")
    # a new link can be asked for
    assert auth(c, "POST", "/resend", {"type": "signup", "email": "pia@example.org"}).status == 200
    (_, _), (_, text) = mails_to(peer, "pia@example.org", 2)
    assert auth(c, "POST", "/verify", {"type": "signup", "token": link_in(text)[1]["token"]}).status == 200


def test_mail_given_up_keeps_no_token(stage, dropping_server):
    c = auth_gateway(stage, {"idgate.mail_interval": 0})
    try:
        c.sql("INSERT INTO auth.email_settings (smtp_url, tls, from_addr, max_attempts, timeout_ms)"
              " VALUES (%s, 'none', 'auth@example.org', 2, 5000)", (f"smtp://127.0.0.1:{dropping_server}",))
        c.sql("UPDATE auth.settings SET site_url = 'http://app.example', external_url = 'http://gw.example'")
        sign_up(c, "quinn@example.org")
        # what other code queues is left as written, token-like words and all
        other = "Your ticket: http://shop.example/t?token=not-a-sign-in-token\nOr enter this code: 1234\n"
        c.sql("INSERT INTO auth.email_outbox (to_addr, subject, text) VALUES ('r@example.org', 'ticket', %s)",
              (other,))
        stored = "SELECT text, html FROM auth.email_outbox ORDER BY id"
        [(text, html), _] = c.sql(stored)
        _, args = link_in(text)
        assert c.sql("SELECT auth.process_outbox()") == [(0,)]
        # while it may still go out, the mail keeps its token
        assert args["token"] in c.sql(stored)[0][0]
        assert c.sql("SELECT auth.process_outbox()") == [(0,)]
        [(text, html), (other_text, _)] = c.sql(stored)
        assert "/auth/v1/verify?type=signup" in text and args["token"] not in text + html
        assert other_text == other
        # the token itself is still good
        assert auth(c, "POST", "/verify", {"type": "signup", "token": args["token"]}).status == 200
    finally:
        c.destroy()
