#!/usr/bin/python3
# A TLS server on 127.0.0.1 for the Windows transport's tests under wine,
# which start it as a Linux program: wine's Schannel speaks to it as to any
# server.
#
#   tls_server.py DIR NAME
#
# Makes in DIR a root (root.der, for the test to trust) and three servers,
# then writes their ports to DIR/ports ("named other stray"):
#   named  serves NAME's certificate to a handshake that names NAME and the
#          certificate of another name to any other, as a host of many names
#          does;
#   other  always serves the other name's certificate (from the same root);
#   stray  serves a certificate for NAME from no trusted root.
# Each answers one HTTP/1.1 request per connection, and its body tells what
# the server saw: "sni=<the name in the handshake> host=<Host> method=<m>
# target=<t> body=<b>". The path picks the framing: /length (Content-Length),
# /chunked, /close (to the connection's end); /hold answers never. Ends when
# DIR/stop appears, and after 300 s in any case, and then removes DIR. Its
# errors go to DIR/log.
import os, shutil, socket, ssl, subprocess, sys, threading, time

DIR, NAME = sys.argv[1], sys.argv[2]
sys.stderr = open(os.path.join(DIR, "log"), "w", buffering=1)
OTHER = "other.velmo-test.invalid"


def openssl(*args):
    r = subprocess.run(["openssl", *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if r.returncode != 0:
        sys.exit(f"openssl {args[0]}: {r.stderr.decode(errors='replace').strip()}")


def path(f):
    return os.path.join(DIR, f)


def make_certs():
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("root.key"), "-out", path("root.pem"),
            "-days", "2", "-subj", "/CN=Velmo Test Root", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("x509", "-in", path("root.pem"), "-outform", "DER", "-out", path("root.der"))
    for leaf, name in (("named", NAME), ("other", OTHER)):
        ext = path(leaf + ".ext")
        with open(ext, "w") as f:
            f.write(f"subjectAltName=DNS:{name}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", path(leaf + ".key"), "-out", path(leaf + ".csr"),
                "-subj", f"/CN={name}")
        openssl("x509", "-req", "-in", path(leaf + ".csr"), "-CA", path("root.pem"), "-CAkey", path("root.key"),
                "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", path(leaf + ".pem"))
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("stray.key"), "-out", path("stray.pem"),
            "-days", "2", "-subj", f"/CN={NAME}", "-addext", f"subjectAltName=DNS:{NAME}",
            "-addext", "extendedKeyUsage=serverAuth")


def context(leaf):
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    c.load_cert_chain(path(leaf + ".pem"), path(leaf + ".key"))
    return c


def answer(conn, sni):
    data = b""
    while b"\r\n\r\n" not in data:
        got = conn.recv(65536)
        if not got:
            return
        data += got
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        headers[k.strip().lower()] = v.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        got = conn.recv(65536)
        if not got:
            return
        rest += got
    body = (f"sni={sni} host={headers.get('host', '')} method={method} target={target} "
            f"body={rest[:length].decode('latin-1')}").encode()
    if target.startswith("/hold"):
        while not os.path.exists(path("stop")):
            time.sleep(0.05)
        return
    if target.startswith("/chunked"):
        out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        for i in range(0, len(body), 7):
            piece = body[i:i + 7]
            out += b"%x;n=1\r\n%s\r\n" % (len(piece), piece)
        out += b"0\r\nX-Trailer: 1\r\n\r\n"
    elif target.startswith("/close"):
        out = b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body
    else:
        out = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
    conn.sendall(out)


def serve(listener, leaf, choose_by_name):
    def one(raw):
        seen = {"sni": ""}
        if choose_by_name:
            named = context("named")
            c = context("other")

            def pick(sock, server_name, _):
                seen["sni"] = server_name or ""
                if server_name == NAME:
                    sock.context = named
        else:
            c = context(leaf)

            def pick(sock, server_name, _):
                seen["sni"] = server_name or ""
        c.sni_callback = pick
        try:
            raw.settimeout(30)
            with c.wrap_socket(raw, server_side=True) as conn:
                answer(conn, seen["sni"])
                # The close notice goes out; the client's is not waited for
                # long (it need not send one) before the connection closes.
                conn.settimeout(1)
                try:
                    conn.unwrap()
                except (OSError, ssl.SSLError):
                    pass
        except (OSError, ssl.SSLError):
            pass
        finally:
            raw.close()

    while True:
        raw, _ = listener.accept()
        threading.Thread(target=one, args=(raw,), daemon=True).start()


def main():
    make_certs()
    ports = []
    for leaf, by_name in (("named", True), ("other", False), ("stray", False)):
        l = socket.socket()
        l.bind(("127.0.0.1", 0))
        l.listen(16)
        ports.append(l.getsockname()[1])
        threading.Thread(target=serve, args=(l, leaf, by_name), daemon=True).start()
    with open(path("ports.tmp"), "w") as f:
        f.write(" ".join(map(str, ports)) + "\n")
    os.rename(path("ports.tmp"), path("ports"))
    until = time.monotonic() + 300
    while time.monotonic() < until and not os.path.exists(path("stop")):
        time.sleep(0.1)
    shutil.rmtree(DIR, ignore_errors=True)


main()
