// SPDX-License-Identifier: MIT
#include <sqlite3.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "commands.h"
#include "table.h"
#include "text.h"

namespace nubolog {

namespace {

// An identifier for SQL: in double quotes, a double quote doubled. A zero byte cannot be
// part of a statement's text and becomes U+FFFD.
std::string quoted(std::string_view name) {
    std::string q = "\"";
    for (char c : name) {
        if (c == '"')
            q += "\"\"";
        else if (c == '\0')
            q += "\uFFFD";
        else
            q += c;
    }
    q += '"';
    return q;
}

// SQLite compares column names without regard to ASCII case.
std::string folded(std::string_view name) {
    std::string f(name);
    for (char& c : f)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return f;
}

struct Column {
    std::string name;
    size_t label;  // index into the table's labels
    int part;      // 0, or 1 for the second number of a pair
};

// The columns of the labels, named as their CSV headers; a name already taken (by "time",
// say, or by two labels that differ only in case) gets " 2", " 3", ... Stops before
// `max_columns`; returns how many labels were left out.
size_t plan_columns(const Table& table, size_t max_columns, std::vector<Column>& columns) {
    std::unordered_set<std::string> taken = {"time", "port", "state"};
    const auto& labels = table.labels();
    for (size_t i = 0; i < labels.size(); ++i) {
        // Control characters in a name would reach a terminal through .schema.
        std::vector<std::string> names =
            column_names(screen_text(labels[i].name, true), labels[i].type);
        if (columns.size() + names.size() > max_columns) return labels.size() - i;
        for (size_t part = 0; part < names.size(); ++part) {
            std::string name = names[part];
            for (int n = 2; !taken.insert(folded(name)).second; ++n)
                name = names[part] + " " + std::to_string(n);
            columns.push_back(Column{name, i, static_cast<int>(part)});
        }
    }
    return 0;
}

// A numeric label's numbers as INTEGER or REAL when each comes back exactly from it; else as
// TEXT, the numbers' digits as csv writes them.
std::string declared_type(const ColumnType& type) {
    if (!type.numeric() || !type.fits_binary()) return "TEXT";
    return type.integer() ? "INTEGER" : "REAL";
}

class Database {
  public:
    // One thread uses the connection, so it needs no mutex around every call.
    explicit Database(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK)
            fail("cannot open");
    }
    ~Database() {
        if (insert_) sqlite3_finalize(insert_);
        sqlite3_close(db_);
    }
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    sqlite3* handle() { return db_; }

    void exec(const std::string& sql) {
        if (ok() && sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            fail("cannot write");
    }
    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (ok() && sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st,
                                       nullptr) != SQLITE_OK)
            fail("cannot write");
        return st;
    }
    // Runs a statement whose values are bound, and readies it for the next ones.
    void step(sqlite3_stmt* st) {
        if (ok() && sqlite3_step(st) != SQLITE_DONE) fail("cannot write");
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
    void fail(const std::string& what) {
        if (!ok()) return;
        error_ = what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    }

    sqlite3_stmt* insert_ = nullptr;

  private:
    sqlite3* db_ = nullptr;
    std::string error_;
};

void write_labels(Database& db, const Table& table, const std::vector<Column>& columns) {
    db.exec(
        "CREATE TABLE labels (\"label\" TEXT NOT NULL, \"column\" TEXT NOT NULL, "
        "\"kind\" TEXT NOT NULL, \"unit\" TEXT NOT NULL, \"type\" TEXT NOT NULL)");
    sqlite3_stmt* st = db.prepare("INSERT INTO labels VALUES (?, ?, ?, ?, ?)");
    for (const Column& c : columns) {
        const Table::Label& l = table.labels()[c.label];
        std::string_view kind = kind_name(l.type.kind());
        std::string type = declared_type(l.type);
        // A text column has no unit, whatever its first values had.
        const std::string& unit = l.type.numeric() ? l.type.unit() : std::string();
        sqlite3_bind_text(st, 1, l.name.data(), static_cast<int>(l.name.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 2, c.name.data(), static_cast<int>(c.name.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 3, kind.data(), static_cast<int>(kind.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 4, unit.data(), static_cast<int>(unit.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 5, type.data(), static_cast<int>(type.size()), SQLITE_TRANSIENT);
        db.step(st);
    }
    sqlite3_finalize(st);
}

void create_reports(Database& db, const Table& table, const std::vector<Column>& columns) {
    std::string sql =
        "CREATE TABLE reports (\"time\" TEXT NOT NULL, \"port\" INTEGER, "
        "\"state\" TEXT NOT NULL";
    std::string insert = "INSERT INTO reports VALUES (?, ?, ?";
    for (const Column& c : columns) {
        sql += ", " + quoted(c.name) + " " + declared_type(table.labels()[c.label].type);
        insert += ", ?";
    }
    db.exec(sql + ")");
    db.insert_ = db.prepare(insert + ")");
}

void bind_text(sqlite3_stmt* st, int at, std::string_view text) {
    sqlite3_bind_text(st, at, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// One report as a row: numbers bound as numbers, text as text, NULL where there is none.
void insert_row(Database& db, const Table& table, const std::vector<int>& first_param,
                const Table::Row& r, std::string& digits) {
    sqlite3_stmt* st = db.insert_;
    bind_text(st, 1, r.time);
    if (r.port) sqlite3_bind_int(st, 2, r.port);
    bind_text(st, 3, nubo::logread::state_name(r.state));
    for (const Table::Field& f : r.fields) {
        if (f.label == Table::kUnnumbered || f.label >= first_param.size() ||
            first_param[f.label] == 0)
            continue;
        const ColumnType& type = table.labels()[f.label].type;
        int at = first_param[f.label];
        if (!type.numeric()) {
            bind_text(st, at, f.value);
            continue;
        }
        if (f.wholes && type.fits_binary()) {
            for (int k = 0; k < f.wholes; ++k) sqlite3_bind_int64(st, at + k, f.whole[k]);
            continue;
        }
        auto m = measure_of(f.value);
        if (!m) continue;
        if (!type.fits_binary()) {
            for (int k = 0; k < m->count(); ++k) {
                digits.clear();
                m->put(k, digits);
                sqlite3_bind_text(st, at + k, digits.data(), static_cast<int>(digits.size()),
                                  SQLITE_TRANSIENT);
            }
            continue;
        }
        for (int k = 0; k < m->count(); ++k) {
            auto whole = type.integer() ? m->whole(k) : std::nullopt;
            if (whole)
                sqlite3_bind_int64(st, at + k, *whole);
            else
                sqlite3_bind_double(st, at + k, m->value(k));
        }
    }
    db.step(st);
}

}  // namespace

TableResult sqlite_command(const Pass& pass, const std::string& path, const std::string& name,
                           bool text, const std::vector<std::string>& order) {
    TableResult result;
    Table table(text, order);
    if (!table.load(pass, result.error)) return result;
    Database db(path);
    if (!db.ok()) {
        result.error = name + ": " + db.error();
        return result;
    }
    std::vector<Column> columns;
    const size_t max_columns =
        static_cast<size_t>(sqlite3_limit(db.handle(), SQLITE_LIMIT_COLUMN, -1)) - 3;
    size_t without_column = plan_columns(table, max_columns, columns);
    result.left_out = table.left_out() + without_column;
    result.left_out_bound = table.left_out_bound();
    result.labels = table.labels().size() - without_column;
    // The file is a temporary one until it is whole and renamed into place, so it needs
    // no journal and no waits for the disk.
    db.exec("PRAGMA journal_mode = OFF");
    db.exec("PRAGMA synchronous = OFF");
    db.exec("BEGIN");
    create_reports(db, table, columns);
    write_labels(db, table, columns);
    std::vector<int> first_param(table.labels().size(), 0);
    for (size_t k = columns.size(); k-- > 0;)
        first_param[columns[k].label] = static_cast<int>(k) + 4;
    for (const Column& c : columns) {
        const ColumnType& type = table.labels()[c.label].type;
        if (type.numeric() && !type.fits_binary())
            result.notes.push_back("column \"" + c.name +
                                   "\": numbers too long for SQLite's INTEGER or REAL, kept "
                                   "exactly as TEXT");
    }
    std::string read_error, digits;
    bool read = table.each(
        [&](const Table::Row& r) {
            if (db.ok()) insert_row(db, table, first_param, r, digits);
        },
        read_error);
    db.exec("CREATE INDEX reports_time ON reports (\"time\")");
    db.exec("COMMIT");
    if (!read)
        result.error = read_error;
    else if (!db.ok())
        result.error = name + ": " + db.error();
    result.ok = result.error.empty();
    return result;
}

}  // namespace nubolog
