"""What the control's record readers share: a binary value out of the
registry database (platform/registry's SQLite tables), and the readers'
common ending (lines to OUT, problems to standard output, exit status)."""


class Reader:
    def __init__(self, db):
        self.db = db
        self.problems = []

    def value(self, key_path, name):
        """The binary value `name` under HKEY_LOCAL_MACHINE\\key_path, or None."""
        key = 1  # HKEY_LOCAL_MACHINE
        for part in key_path.split("\\"):
            row = self.db.execute("SELECT id FROM keys WHERE parent = ? AND folded = ?",
                                  (key, part.lower())).fetchone()
            if row is None:
                return None
            key = row[0]
        row = self.db.execute("SELECT type, data FROM vals WHERE key = ? AND folded = ?",
                              (key, name.lower())).fetchone()
        if row is None:
            return None
        if row[0] != 3:
            self.problems.append(f"{name}: not a binary value")
        return bytes(row[1])

    def finish(self, out_path, lines):
        with open(out_path, "w") as out:
            out.write("\n".join(lines) + "\n")
        for p in self.problems:
            print(p)
        return 1 if self.problems else 0
