"""Statement files for the dashboard tests, written into a test's own folder.

Each writer takes rows in the dashboard's own sign (positive = money out) and writes the file
the way the institution exports it, so the real month processor reads it like a user's file.
"""
import json
import os

XSS = "<img src=x onerror=alert(1)>"


def chase_csv(folder, name, rows):
    """rows: (iso date, description, amount out); a card export lists spending as negative."""
    lines = ["Transaction Date,Post Date,Description,Category,Type,Amount,Memo"]
    for date, description, amount in rows:
        y, m, d = date.split("-")
        kind = "Sale" if amount >= 0 else "Payment"
        lines.append(f"{m}/{d}/{y},{m}/{d}/{y},{description},Other,{kind},{-amount:.2f},")
    return _write(folder, name, "\n".join(lines) + "\n")


def bmo_csv(folder, name, rows):
    """rows: (iso date, description, amount out); the bank's export lists debits as negative."""
    lines = [
        "Following data is valid as of 20251101083015 (Year/Month/Day/Hour/Minute/Second)",
        "",
        "",
        "First Bank Card,Transaction Type,Date Posted, Transaction Amount,Description",
    ]
    for date, description, amount in rows:
        kind = "DEBIT" if amount >= 0 else "CREDIT"
        lines.append(f"'5191230098761234,{kind},{date.replace('-', '')},{-amount:.2f},{description}")
    return _write(folder, name, "\n".join(lines) + "\n")


def plaid_raw(folder, institution, rows, item="item1"):
    """A raw Plaid download: rows (iso date, name, amount out), Plaid's own sign."""
    doc = {
        "item_id": item,
        "institution_name": institution,
        "accounts": [{"account_id": "acc1", "name": "Everyday", "mask": "0042",
                      "subtype": "checking"}],
        "added": [
            {"transaction_id": f"t{i}", "account_id": "acc1", "date": date, "amount": amount,
             "name": name, "merchant_name": None, "iso_currency_code": "CAD",
             "pending": False, "payment_channel": "other"}
            for i, (date, name, amount) in enumerate(rows)
        ],
        "modified": [],
        "removed": [],
    }
    return _write(folder, f"plaid_{item}_2026-01-01T120000.json", json.dumps(doc, indent=2))


def _write(folder, name, text):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def month_doc_path(data, month):
    return os.path.join(data, "processed", f"{month}.json")


def read_month(data, month):
    with open(month_doc_path(data, month), encoding="utf-8") as f:
        return json.load(f)


def write_month(data, month, doc):
    with open(month_doc_path(data, month), "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2, ensure_ascii=False)


def tx_by_vendor(doc, vendor):
    return [t for t in doc["transactions"] if t["vendor_raw"] == vendor]


def category_hue(name):
    """The hue the page gives a category, computed here on its own."""
    units = name.encode("utf-16-le")
    h = 0
    for i in range(0, len(units), 2):
        h = (h * 31 + (units[i] | units[i + 1] << 8)) % 2**32
    return h % 360
