"""Loopback stand-ins for the two bank-data services, on 127.0.0.1, for the end-to-end tests.

PlaidStandIn answers the Plaid calls the program makes (checking client_id and secret in every
body); SimpleFinStandIn answers a setup-token claim and the accounts fetch with HTTP Basic
authentication. Both record what they received.
"""

import base64
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CLIENT_ID = "e2e-client"
SECRET = "e2e-secret-value"
ACCESS_TOKEN = "access-sandbox-e2e-token"
LINK_TOKEN = "link-sandbox-e2e-token"


class _Server:
    def __init__(self, handler):
        self.calls = []
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.standin = self
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class _Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, doc):
        body = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def plaid_transaction(tid, date, amount, name, pending_transaction_id=None):
    """As /transactions/sync lists one: a posted one names its pending form, if it had one."""
    return {"transaction_id": tid, "account_id": "acc-1", "date": date, "amount": amount,
            "name": name, "merchant_name": name, "iso_currency_code": "CAD", "pending": False,
            "payment_channel": "in store", "pending_transaction_id": pending_transaction_id}


class PlaidStandIn(_Server):
    """`institution` is the bank's name; `pages` the /transactions/sync answers in turn (the
    last one repeats)."""

    def __init__(self, institution="Test Bank", pages=None):
        self.institution = institution
        self.pages = pages or [{"added": [plaid_transaction("p-1", "2026-11-03", 42.5, "GROCER")],
                                "modified": [], "removed": []}]
        self.sync_calls = 0

        class Handler(_Handler):
            def do_POST(self):
                standin = self.server.standin
                length = int(self.headers.get("Content-Length", "0"))
                body = json.loads(self.rfile.read(length) or b"{}")
                standin.calls.append((self.path, body))
                if body.get("client_id") != CLIENT_ID or body.get("secret") != SECRET:
                    return self.reply(400, {"error_type": "INVALID_INPUT",
                                            "error_code": "INVALID_API_KEYS",
                                            "error_message": "invalid client_id or secret provided"})
                self.reply(200, standin.answer(self.path, body))

        super().__init__(Handler)

    def answer(self, path, body):
        if path == "/institutions/get_by_id":
            return {"institution": {"institution_id": body.get("institution_id", "ins_1"),
                                    "name": self.institution}}
        if path == "/link/token/create":
            return {"link_token": LINK_TOKEN, "expiration": "2030-01-01T00:00:00Z"}
        if path == "/item/public_token/exchange":
            return {"access_token": ACCESS_TOKEN, "item_id": "item-e2e-1"}
        if path == "/item/get":
            return {"item": {"item_id": "item-e2e-1", "institution_id": "ins_1"}}
        if path == "/accounts/get":
            return {"accounts": [{"account_id": "acc-1", "name": "Everyday Chequing",
                                  "mask": "1234", "subtype": "checking"}]}
        if path == "/transactions/sync":
            page = self.pages[min(self.sync_calls, len(self.pages) - 1)]
            self.sync_calls += 1
            return dict(page, next_cursor=f"cursor-{self.sync_calls}", has_more=False)
        if path == "/item/remove":
            return {"removed": True}
        return {}

    def env(self):
        return {"DKT_PLAID_PRODUCTION_URL": self.url, "DKT_PLAID_SANDBOX_URL": self.url}


class SimpleFinStandIn(_Server):
    USER, PASSWORD = "e2e-user", "e2e-pass-secret"

    def __init__(self, institution="Test Credit Union", transactions=None):
        self.institution = institution
        self.errors = []  # what the bridge says of its connections
        self.transactions = transactions or [
            {"id": "s-1", "posted": 1762300800, "amount": "-18.75", "description": "BAKERY"}]

        class Handler(_Handler):
            def do_POST(self):
                standin = self.server.standin
                standin.calls.append((self.path, None))
                if self.path == "/claim/good":
                    body = (f"http://{standin.USER}:{standin.PASSWORD}@127.0.0.1:"
                            f"{standin.port}/simplefin").encode()
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                else:
                    self.reply(403, {"error": "token already claimed"})

            def do_GET(self):
                standin = self.server.standin
                standin.calls.append((self.path, self.headers.get("Authorization")))
                expected = "Basic " + base64.b64encode(
                    f"{standin.USER}:{standin.PASSWORD}".encode()).decode()
                if self.headers.get("Authorization") != expected:
                    return self.reply(403, {"errors": ["bad credentials"]})
                self.reply(200, {"errors": standin.errors, "accounts": [{
                    "org": {"domain": "tcu.example", "name": standin.institution,
                            "sfin-url": standin.url},
                    "id": "acct-1", "name": "Chequing", "currency": "CAD", "balance": "100.00",
                    "balance-date": 1762300800, "transactions": standin.transactions}]})

        super().__init__(Handler)

    def token(self, claim="good"):
        return base64.b64encode(f"{self.url}/claim/{claim}".encode()).decode()
