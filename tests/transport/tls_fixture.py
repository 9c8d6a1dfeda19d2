#!/usr/bin/env python3
"""TLS echo servers on 127.0.0.1 for the TLS client tests.

  tls_fixture.py start DIR   start the servers in the background, wait until
                             they listen, write DIR/ports and DIR/pid
  tls_fixture.py stop DIR    stop the servers started in DIR

DIR/ports holds one "name=value" line per server port, plus the SHA-256 of
the self-signed certificate:
  modern   TLS 1.2 and 1.3, fresh self-signed certificate
  tls12    TLS 1.2 only
  tls11    TLS 1.1 only (what the client must refuse)
  expired  TLS 1.2 and 1.3, a certificate that expired in 2020
Each server echoes what it receives. The servers exit by themselves after
ten minutes.
"""
import hashlib
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import warnings

LIFETIME_S = 600


def run(*args, cwd):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(d):
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "self.key", "-out", "self.pem", "-days", "30", "-subj", "/CN=some.other.name", cwd=d)
    ca = os.path.join(d, "ca")
    os.makedirs(ca, exist_ok=True)
    with open(os.path.join(ca, "index.txt"), "w"):
        pass
    with open(os.path.join(ca, "serial"), "w") as f:
        f.write("01\n")
    with open(os.path.join(ca, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\n"
                "serial = serial\ndefault_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n")
    run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "../expired.key", "-out", "r.csr", "-subj", "/CN=expired.invalid", cwd=ca)
    run("openssl", "ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", "../expired.key",
        "-in", "r.csr", "-out", "../expired.pem", "-startdate", "20200101000000Z",
        "-enddate", "20200102000000Z", "-notext", cwd=ca)


def context(d, cert, lo, hi):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        if lo == ssl.TLSVersion.TLSv1_1:
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = lo
        ctx.maximum_version = hi
    ctx.load_cert_chain(os.path.join(d, cert + ".pem"), os.path.join(d, cert + ".key"))
    return ctx


def echo(conn, ctx):
    try:
        conn.settimeout(60)
        with ctx.wrap_socket(conn, server_side=True) as tls:
            while True:
                data = tls.recv(65536)
                if not data:
                    break
                tls.sendall(data)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def serve(listener, ctx):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=echo, args=(conn, ctx), daemon=True).start()


def child(d):
    make_certs(d)
    V = ssl.TLSVersion
    servers = {
        "modern": context(d, "self", V.TLSv1_2, V.MAXIMUM_SUPPORTED),
        "tls12": context(d, "self", V.TLSv1_2, V.TLSv1_2),
        "tls11": context(d, "self", V.TLSv1_1, V.TLSv1_1),
        "expired": context(d, "expired", V.TLSv1_2, V.MAXIMUM_SUPPORTED),
    }
    lines = []
    for name, ctx in servers.items():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        lines.append("%s=%d" % (name, s.getsockname()[1]))
        threading.Thread(target=serve, args=(s, ctx), daemon=True).start()
    with open(os.path.join(d, "self.pem")) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    lines.append("modern_sha256=" + hashlib.sha256(der).hexdigest())
    tmp = os.path.join(d, "ports.tmp")
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(tmp, os.path.join(d, "ports"))
    time.sleep(LIFETIME_S)


def start(d):
    os.makedirs(d, exist_ok=True)
    for name in ("ports", "pid"):
        try:
            os.remove(os.path.join(d, name))
        except FileNotFoundError:
            pass
    p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "child", d],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    with open(os.path.join(d, "pid"), "w") as f:
        f.write(str(p.pid))
    for _ in range(300):
        if os.path.exists(os.path.join(d, "ports")):
            return 0
        if p.poll() is not None:
            break
        time.sleep(0.1)
    stop(d)
    print("TLS fixture servers did not start", file=sys.stderr)
    return 1


def stop(d):
    try:
        with open(os.path.join(d, "pid")) as f:
            pid = int(f.read().strip())
    except (FileNotFoundError, ValueError):
        return 0
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    os.remove(os.path.join(d, "pid"))
    return 0


if __name__ == "__main__":
    cmd, d = sys.argv[1], sys.argv[2]
    if cmd == "start":
        sys.exit(start(d))
    if cmd == "stop":
        sys.exit(stop(d))
    if cmd == "child":
        child(d)
