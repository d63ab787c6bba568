"""idgate_smtp_send against aiosmtpd peers: the MIME message, address and
header checks, TLS modes, logins and failing peers."""
import base64
import email
import email.header
import email.policy
import re

import psycopg2
import pytest

SEND = ("SELECT idgate_smtp_send(%(url)s, %(username)s, %(password)s, %(tls)s, %(from_addr)s,"
        " %(from_name)s, %(to_addr)s, %(subject)s, %(html)s, %(text)s, %(timeout_ms)s)")


def args(url, **kw):
    a = dict(url=url, username=None, password=None, tls="none", from_addr="noreply@example.org",
             from_name=None, to_addr="user@example.com", subject="Hello", html=None,
             text="plain body", timeout_ms=10000)
    a.update(kw)
    return a


def send(cluster, **kw):
    return cluster.sql(SEND, kw)[0][0]


def sqlstate_of(cluster, kw):
    with pytest.raises(psycopg2.Error) as ei:
        send(cluster, **kw)
    return ei.value.pgcode, ei.value.pgerror


def test_message_layout(cluster, smtp_server):
    peer = smtp_server()
    url = f"smtp://127.0.0.1:{peer.port}"
    subject = "Bienvenue à bord, " + "é" * 60 + " ☃ and more"
    text57 = "x" * 57
    mid = send(cluster, **args(url, subject=subject, from_name="Équipe d’accueil",
                               text=text57, html="<p>hé</p>"))
    mid2 = send(cluster, **args(url, subject="Plain ASCII subject", text="only text"))

    env, tls, _ = peer.messages[0]
    assert env.mail_from == "noreply@example.org"
    assert env.rcpt_tos == ["user@example.com"]
    raw = env.original_content
    assert b"\n" not in raw.replace(b"\r\n", b"")
    msg = email.message_from_bytes(raw, policy=email.policy.default)

    # Message-ID carries from_addr's domain and the boundary's token
    token = re.fullmatch(r"<([0-9a-f]{32})@example\.org>", mid).group(1)
    assert msg["Message-ID"] == mid
    assert msg.get_boundary() == f"=_idgate_{token}"
    assert re.fullmatch(r"\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} \+0000", msg["Date"])

    # non-ASCII header text: bounded encoded words that decode to the value
    header_block = raw.split(b"\r\n\r\n")[0].decode()
    for line in header_block.split("\r\n"):
        if "=?" in line:
            assert len(line) <= 76, line
    for word in re.findall(r"=\?UTF-8\?B\?[^?]*\?=", header_block):
        assert len(word) <= 75
    assert str(email.header.make_header(email.header.decode_header(msg["Subject"]))) == subject
    sender = msg["From"].addresses[0]
    assert (sender.display_name, sender.addr_spec) == ("Équipe d’accueil", "noreply@example.org")

    parts = list(msg.iter_parts())
    assert [p.get_content_type() for p in parts] == ["text/plain", "text/html"]
    assert parts[0].get_content() == text57
    assert parts[1].get_content() == "<p>hé</p>"
    # a 57-byte text is exactly one 76-character Base64 line
    body_lines = parts[0].get_payload().split("\r\n")
    assert [len(l) for l in body_lines if l] == [76]

    env2 = peer.messages[1][0]
    raw2 = env2.original_content
    assert b"Subject: Plain ASCII subject\r\n" in raw2
    msg2 = email.message_from_bytes(raw2, policy=email.policy.default)
    assert [p.get_content_type() for p in msg2.iter_parts()] == ["text/plain"]
    assert msg2["Message-ID"] == mid2 and mid2 != mid


def test_long_body_lines(cluster, smtp_server):
    peer = smtp_server()
    html = "<b>" + "ü" * 500 + "</b>"
    send(cluster, **args(f"smtp://127.0.0.1:{peer.port}", text=None, html=html))
    msg = email.message_from_bytes(peer.messages[0][0].original_content,
                                   policy=email.policy.default)
    parts = list(msg.iter_parts())
    assert [p.get_content_type() for p in parts] == ["text/html"]
    lines = [l for l in parts[0].get_payload().split("\r\n") if l]
    assert all(len(l) == 76 for l in lines[:-1]) and 0 < len(lines[-1]) <= 76
    assert base64.b64decode("".join(lines)).decode() == html


BAD = [
    ("sender-321-bytes", dict(from_addr="a" * 309 + "@example.org"), "22023", "invalid sender address"),
    ("sender-space", dict(from_addr="no reply@example.org"), "22023", "invalid sender address"),
    ("recipient-angle", dict(to_addr="x<y@example.com"), "22023", "invalid recipient address"),
    ("recipient-paren", dict(to_addr="x(y)@example.com"), "22023", "invalid recipient address"),
    ("recipient-no-at", dict(to_addr="user.example.com"), "22023", "invalid recipient address"),
    ("recipient-trailing-at", dict(to_addr="user@"), "22023", "invalid recipient address"),
    ("recipient-leading-at", dict(to_addr="@example.com"), "22023", "invalid recipient address"),
    ("subject-crlf", dict(subject="hi\r\nBcc: victim@example.com"), "22023",
     "subject must not contain line breaks"),
    ("name-lf", dict(from_name="Eve\nX-Evil: 1"), "22023", "sender name must not contain line breaks"),
    ("no-body", dict(text=None, html=None), "22023", "a message needs an HTML or a text body"),
    ("null-subject", dict(subject=None), "22004", "url, from_addr, to_addr and subject are required"),
    ("http-url", dict(url="http://127.0.0.1:25"), "22023", "SMTP URL must start with smtp:// or smtps://"),
    # the call takes the relay's password, so the values it was given stay
    # out of its messages; the hint still names the modes
    ("tls-capital", dict(tls="Require"), "22023", 'invalid tls mode "********"'),
    ("tls-typo", dict(tls="requried"), "22023", 'Use "require", "try" or "none".'),
]


@pytest.mark.parametrize("kw,code,message", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_refused_before_connecting(shared_cluster, kw, code, message):
    # nothing listens on port 9: a refusal here happened before any connection
    a = args("smtp://127.0.0.1:9")
    a.update(kw)
    got_code, text = sqlstate_of(shared_cluster, a)
    assert got_code == code and message in text


def test_address_of_320_bytes_is_accepted(cluster, smtp_server):
    peer = smtp_server()
    addr = "a" * 308 + "@example.com"
    assert len(addr) == 320
    send(cluster, **args(f"smtp://127.0.0.1:{peer.port}", to_addr=addr))
    assert peer.messages[0][0].rcpt_tos == [addr]


TLS_CASES = [
    # id, server kind, url scheme, tls, expect delivered, expect TLS on the wire
    ("starttls-require", "starttls", "smtp", "require", True, True),
    ("starttls-try", "starttls", "smtp", "try", True, True),
    ("starttls-none", "starttls", "smtp", "none", True, False),
    ("plain-try", "plain", "smtp", "try", True, False),
    ("plain-require", "plain", "smtp", "require", False, None),
    # only TLS is spoken on that port: delivery itself shows TLS was used
    ("implicit-tls", "implicit", "smtps", "none", True, None),
]


@pytest.mark.parametrize("kind,scheme,tls,delivered,on_tls", [c[1:] for c in TLS_CASES],
                         ids=[c[0] for c in TLS_CASES])
def test_tls_modes(cluster, smtp_server, kind, scheme, tls, delivered, on_tls):
    peer = smtp_server(starttls=kind == "starttls", implicit_tls=kind == "implicit")
    a = args(f"{scheme}://127.0.0.1:{peer.port}", tls=tls)
    if delivered:
        send(cluster, **a)
        assert len(peer.messages) == 1
        if on_tls is not None:
            assert peer.messages[0][1] is on_tls
    else:
        code, text = sqlstate_of(cluster, a)
        assert code == "08006" and text.startswith("ERROR:  SMTP delivery failed")
        assert peer.messages == []


def test_untrusted_certificate_is_refused(idgate_cluster, smtp_server):
    c = idgate_cluster({"idgate.ssl_ca_file": ""})
    peer = smtp_server(starttls=True)
    code, text = sqlstate_of(c, args(f"smtp://127.0.0.1:{peer.port}", tls="require"))
    assert code == "08006" and "certificate" in text.lower()
    assert peer.messages == []


def test_login_needs_tls_unless_none_is_explicit(cluster, smtp_server):
    creds = ("mailer", "s3cret")
    secure = smtp_server(starttls=True, auth=creds)
    send(cluster, **args(f"smtp://127.0.0.1:{secure.port}", tls=None, username=creds[0],
                         password=creds[1]))
    assert secure.messages[0][1] is True

    # a peer that offers no STARTTLS gets no password under "try"...
    plain = smtp_server(auth=creds, auth_require_tls=False)
    code, text = sqlstate_of(cluster, args(f"smtp://127.0.0.1:{plain.port}", tls="try",
                                           username=creds[0], password=creds[1]))
    assert code == "08006"
    assert plain.messages == []
    # ...but does under an explicit "none"
    send(cluster, **args(f"smtp://127.0.0.1:{plain.port}", tls="none", username=creds[0],
                         password=creds[1]))
    assert plain.messages[0][1] is False

    code, text = sqlstate_of(cluster, args(f"smtp://127.0.0.1:{secure.port}", tls="require",
                                           username=creds[0], password="wrong"))
    assert code == "08006" and "s3cret" not in text and "wrong" not in text


def test_dropping_peer_fails(cluster, dropping_server):
    code, text = sqlstate_of(cluster, args(f"smtp://127.0.0.1:{dropping_server}"))
    assert code == "08006" and text.startswith("ERROR:  SMTP delivery failed: ")


def test_network_functions_are_not_public(cluster, smtp_server):
    peer = smtp_server()
    cluster.sql("CREATE ROLE app LOGIN")
    cluster.sql("CREATE ROLE mailer LOGIN IN ROLE auth_admin")
    for fn in ("SELECT idgate_smtp_send('smtp://127.0.0.1:9', NULL, NULL, 'none', 'a@b.c', NULL,"
               " 'd@e.f', 's', NULL, 't', 1000)",
               "SELECT idgate_http_fetch('GET', 'http://127.0.0.1:9/')"):
        with pytest.raises(psycopg2.errors.InsufficientPrivilege):
            cluster.sql(fn, user="app")
    cluster.sql(SEND, args(f"smtp://127.0.0.1:{peer.port}"), user="mailer")
    assert len(peer.messages) == 1


@pytest.mark.parametrize("name", ['Bank Support <admin@bank.example>, x', 'Ann "the boss" O\\Neil', "J. Doe"],
                         ids=["address-in-name", "quotes-and-backslash", "dot"])
def test_display_name_cannot_add_senders(shared_cluster, smtp_server, name):
    peer = smtp_server()
    send(shared_cluster, **args(f"smtp://127.0.0.1:{peer.port}", from_name=name))
    msg = email.message_from_bytes(peer.messages[0][0].original_content, policy=email.policy.default)
    (sender,) = msg["From"].addresses
    assert (sender.display_name, sender.addr_spec) == (name, "noreply@example.org")
