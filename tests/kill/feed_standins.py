"""Bank stand-ins that answer as the services do over time, for the tests that interrupt a sync.

CursorPlaid answers /transactions/sync by cursor: a first batch from no cursor, a second one
after it once released. WindowSimplefin answers the accounts fetch with the rows posted from
its start-date on. So a stored cursor or sync time that moved on too early makes the next sync
skip rows for good. `imported` tells how many live rows each bank transaction became, and
`stop_group` ends an interrupted command with the month processor it started.
"""
import base64
import datetime
import json
import os
import signal
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from bank_standins import PlaidStandIn, plaid_transaction


def days_ago(days):
    return (datetime.date.today() - datetime.timedelta(days=days)).isoformat()


class CursorPlaid(PlaidStandIn):
    """/transactions/sync by cursor: the first batch from no cursor, the second after it."""

    def __init__(self):
        super().__init__()
        first = [plaid_transaction(f"p1-{i}", days_ago(40 + 2 * i), 10.0 + i, f"SHOP ONE {i}")
                 for i in range(30)]
        self.batches = {None: (first, "c1"), "c1": ([], "c1")}

    def release_second_batch(self):
        second = [plaid_transaction(f"p2-{i}", days_ago(35 + i), 20.0 + i, f"SHOP TWO {i}")
                  for i in range(30)]
        self.batches["c1"] = (second, "c2")
        self.batches["c2"] = ([], "c2")
        return [t["transaction_id"] for t in second]

    def answer(self, path, body):
        if path != "/transactions/sync":
            return super().answer(path, body)
        added, cursor = self.batches[body.get("cursor")]
        return {"added": added, "modified": [], "removed": [], "next_cursor": cursor,
                "has_more": False}


class WindowSimplefin:
    """The accounts fetch answers the rows posted from start-date on, as the bridge does."""
    USER, PASSWORD = "kill-user", "kill-pass"

    def __init__(self):
        self.rows = []
        standin = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def send(self, status, body):
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                self.send(200, f"http://{standin.USER}:{standin.PASSWORD}@127.0.0.1:"
                               f"{standin.port}/simplefin".encode())

            def do_GET(self):
                query = parse_qs(urlsplit(self.path).query)
                start = int(query.get("start-date", ["0"])[0])
                rows = [r for r in standin.rows if r["posted"] >= start]
                self.send(200, json.dumps({"errors": [], "accounts": [{
                    "org": {"domain": "kill.example", "name": "Kill Credit Union"},
                    "id": "acct-1", "name": "Chequing", "currency": "CAD", "balance": "1.00",
                    "transactions": rows}]}).encode())

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def add(self, prefix, posted_times):
        ids = []
        for i, posted in enumerate(posted_times):
            ids.append(f"{prefix}-{i}")
            self.rows.append({"id": ids[-1], "posted": posted, "amount": f"-{5 + i}.25",
                              "description": f"BAKERY {prefix} {i}"})
        return ids

    def token(self):
        return base64.b64encode(f"http://127.0.0.1:{self.port}/claim".encode()).decode()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def imported(data, key, unreadable=None):
    """How many live rows each bank transaction id has over all month documents; with
    `unreadable` given, the names of months that do not parse go there instead of failing."""
    counts = {}
    for path in sorted((data / "processed").glob("*.json")):
        try:
            doc = json.loads(path.read_bytes())
        except ValueError:
            if unreadable is None:
                raise
            unreadable.append(path.name)
            continue
        for t in doc["transactions"]:
            if not t.get("deleted"):
                tid = (t.get("raw") or {}).get(key)
                counts[tid] = counts.get(tid, 0) + 1
    return counts


def stop_group(leader):
    """SIGKILL to what is left of the killed command's process group, the month processor
    among it, and a short wait for it to go."""
    try:
        os.killpg(leader, signal.SIGKILL)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            os.killpg(leader, 0)
        except ProcessLookupError:
            return
        time.sleep(0.02)
