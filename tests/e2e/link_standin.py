"""A loopback stand-in for Plaid's CDN: an HTTPS proxy on 127.0.0.1 that answers the Link
library's address with a small test library and refuses every other host, so nothing leaves
the machine. The WebDriver session routes through it and accepts its self-signed certificate
for that session only; the program keeps the real CDN address."""

import socket
import socketserver
import ssl
import subprocess
import tempfile
import threading
from pathlib import Path

LINK_HOST = "cdn.plaid.com"
LINK_PATH = "/link/v2/stable/link-initialize.js"

# Plaid.create(...).open() shows three buttons a test clicks: link, exit with an error, exit.
FAKE_LINK = r"""
window.__fakeLinkLoads = (window.__fakeLinkLoads || 0) + 1;
window.Plaid = {
  create(config) {
    return {
      open() {
        const box = document.createElement('div');
        box.id = 'fake-plaid-link';
        const add = (id, text, fn) => {
          const b = document.createElement('button');
          b.id = id; b.textContent = text;
          b.addEventListener('click', () => { box.remove(); fn(); });
          box.appendChild(b);
        };
        window.__fakeLinkToken = config.token;
        add('fake-link-success', 'Link Test Bank',
            () => config.onSuccess('public-sandbox-e2e', {institution: {name: 'Test Bank'}}));
        add('fake-link-error', 'Exit with error', () => config.onExit(
            {error_code: 'INSTITUTION_DOWN', error_message: 'institution down',
             display_message: 'The bank is not answering.'}, {}));
        add('fake-link-exit', 'Exit', () => config.onExit(null, {}));
        document.body.appendChild(box);
        if (config.onLoad) config.onLoad();
      },
    };
  },
};
"""


def _certificate(folder):
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", f"/CN={LINK_HOST}", "-addext", f"subjectAltName=DNS:{LINK_HOST}",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


class LinkCdnProxy:
    def __init__(self, pages=None):
        """`pages` maps further paths on the CDN host to (content type, body text)."""
        self.pages = pages or {}
        self.folder = Path(tempfile.mkdtemp(prefix="dkt-link-"))
        cert, key = _certificate(self.folder)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(cert, key)
        self.requests = []
        self.refused = []
        proxy = self

        class Handler(socketserver.StreamRequestHandler):
            timeout = 10

            def handle(self):
                line = self.rfile.readline(4096).decode("latin-1").strip()
                while self.rfile.readline(4096) not in (b"\r\n", b"\n", b""):
                    pass
                parts = line.split()
                if len(parts) < 2 or parts[0] != "CONNECT" or parts[1] != f"{LINK_HOST}:443":
                    proxy.refused.append(line)
                    self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                    return
                self.wfile.write(b"HTTP/1.1 200 Connection Established\r\n\r\n")
                self.wfile.flush()
                try:
                    conn = proxy.tls.wrap_socket(self.connection, server_side=True)
                except (ssl.SSLError, OSError):
                    return
                with conn:
                    conn.settimeout(10)
                    reader = conn.makefile("rb")
                    request = reader.readline(4096).decode("latin-1").strip()
                    while reader.readline(4096) not in (b"\r\n", b"\n", b""):
                        pass
                    path = request.split()[1] if len(request.split()) > 1 else ""
                    proxy.requests.append(path)
                    if path == LINK_PATH:
                        body = FAKE_LINK.encode()
                        head = ("HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\n"
                                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n")
                    elif path in proxy.pages:
                        kind, text = proxy.pages[path]
                        body = text.encode()
                        head = (f"HTTP/1.1 200 OK\r\nContent-Type: {kind}\r\n"
                                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n")
                    else:
                        body = b""
                        head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                    conn.sendall(head.encode() + body)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def env(self):
        """The webview's network stack takes its https proxy from the environment."""
        return {"https_proxy": f"http://127.0.0.1:{self.port}", "no_proxy": ""}

    def capabilities(self):
        return {"acceptInsecureCerts": True}

    def close(self):
        self.server.shutdown()
        self.server.server_close()
