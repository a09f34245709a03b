/*
 * Wraps SQLite connections, prepared statements and transactions, turning failed calls into
 * DatabaseError. A connection caches its statements by SQL text and hands out references to them,
 * reset and unbound, for the caller to bind, step and read. A transaction rolls back unless it was
 * committed, and a deadline on the connection interrupts queries that run past it. Connections are
 * opened without SQLite's own mutex, so each may be used by one thread at a time.
 */
#include "database.hpp"

namespace orvo::backend {

namespace {

// With a connection, the message and extended code are those of its last failed call, so nothing
// else may run on it in between.
[[noreturn]] void fail(sqlite3* db, int code, std::string_view what) {
    throw DatabaseError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(code)),
                        db ? sqlite3_extended_errcode(db) : code);
}

}  // namespace

Statement::~Statement() {
    sqlite3_finalize(statement_);
}

void Statement::bind(int index, std::int64_t value) {
    if (const int rc = sqlite3_bind_int64(statement_, index, value); rc != SQLITE_OK) {
        fail(sqlite3_db_handle(statement_), rc, "bind");
    }
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need only live until this returns.
void Statement::bind(int index, std::string_view value) {
    if (const int rc = sqlite3_bind_text64(statement_, index, value.data(), value.size(),
                                           SQLITE_TRANSIENT, SQLITE_UTF8);
        rc != SQLITE_OK) {
        fail(sqlite3_db_handle(statement_), rc, "bind");
    }
}

void Statement::bind(int index, Null) {
    if (const int rc = sqlite3_bind_null(statement_, index); rc != SQLITE_OK) {
        fail(sqlite3_db_handle(statement_), rc, "bind");
    }
}

void Statement::bind_blob(int index, std::string_view bytes) {
    if (const int rc =
            sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
        rc != SQLITE_OK) {
        fail(sqlite3_db_handle(statement_), rc, "bind");
    }
}

// True with a row to read, false at the end; anything else throws.
bool Statement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    sqlite3* db = sqlite3_db_handle(statement_);
    // Lets go of the failed statement, so it does not stand in the way of the rollback. The reset
    // keeps the error on the connection, where fail reads it.
    sqlite3_reset(statement_);
    fail(db, rc, "query");
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t Statement::int64(int column) const {
    return sqlite3_column_int64(statement_, column);
}

double Statement::real(int column) const {
    return sqlite3_column_double(statement_, column);
}

std::string Statement::text(int column) const {
    // The text is fetched before its size: a conversion to UTF-8 may change the length. NULL gives
    // an empty string; optional_text keeps the two apart.
    const auto* bytes = sqlite3_column_text(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size))
                 : std::string();
}

std::optional<std::string> Statement::optional_text(int column) const {
    if (is_null(column)) {
        return std::nullopt;
    }
    return text(column);
}

std::optional<std::uint64_t> Statement::optional_id(int column) const {
    // Tested first, because SQLite reads a NULL column as the integer 0, which would pass for an
    // id.
    if (is_null(column)) {
        return std::nullopt;
    }
    return id(column);
}

std::string Statement::blob(int column) const {
    // SQLite returns a null pointer for an empty blob as well as for NULL; both become an empty
    // string.
    const void* bytes = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return bytes ? std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size))
                 : std::string();
}

int Statement::column_count() const {
    return sqlite3_column_count(statement_);
}

void Statement::finish() {
    sqlite3_reset(statement_);
}

Database::Database(const std::string& path, Access access) {
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // Copied before the close, which frees the connection the message belongs to. A failed
        // open can still leave a handle that must be closed.
        const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw DatabaseError("cannot open " + path + ": " + message, rc);
    }
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = NORMAL");
    // SQLite keeps this setting per connection, so every one must turn it on.
    exec("PRAGMA foreign_keys = ON");
    // The file is opened for writing in either mode; query_only is what makes a reader's writes
    // fail.
    if (access == Access::read_only) {
        exec("PRAGMA query_only = ON");
    }
    // Calls past_deadline about every 200 virtual machine steps. It keeps this pointer, so the
    // object must stay at its address.
    sqlite3_progress_handler(db_, 200, &Database::past_deadline, this);
}

// A nonzero result interrupts the running query. time_point::max stands for no deadline and is
// tested first, which spares reading the clock.
int Database::past_deadline(void* database) {
    const auto* self = static_cast<const Database*>(database);
    return self->deadline_ != std::chrono::steady_clock::time_point::max() &&
                   std::chrono::steady_clock::now() >= self->deadline_
               ? 1
               : 0;
}

Database::Deadline::Deadline(Database& db, std::chrono::steady_clock::time_point until) : db_(db) {
    db_.deadline_ = until;
}

// Clears the limit rather than restoring an earlier one, so deadlines on one connection must not
// be nested.
Database::Deadline::~Deadline() {
    db_.deadline_ = std::chrono::steady_clock::time_point::max();
}

Database::~Database() {
    statements_.clear();  // statements first: a connection with live statements cannot close
    sqlite3_close(db_);
}

void Database::exec(std::string_view sql) {
    char* error = nullptr;
    const std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw DatabaseError(message, sqlite3_extended_errcode(db_));
    }
}

// The same SQL text gives the same Statement, so asking again while its rows are being read
// restarts it. The unique_ptr keeps references valid as the cache grows.
Statement& Database::prepared(std::string_view sql) {
    std::string key(sql);
    auto found = statements_.find(key);
    if (found == statements_.end()) {
        sqlite3_stmt* statement = nullptr;
        const int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                                          SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (rc != SQLITE_OK) {
            fail(db_, rc, "prepare");
        }
        found = statements_.emplace(std::move(key), std::make_unique<Statement>(statement)).first;
    }
    Statement& statement = *found->second;
    sqlite3_reset(statement.statement_);
    // A reset alone keeps the old values; cleared, a parameter left unbound is NULL and not the
    // last call's value.
    sqlite3_clear_bindings(statement.statement_);
    return statement;
}

std::uint64_t Database::last_insert_id() const {
    return static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db_));
}

int Database::changes() const {
    return sqlite3_changes(db_);
}

Transaction::Transaction(Database& db, Kind kind) : db_(db) {
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not halfway, after data was already read.
    db_.exec(kind == Kind::write ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (const DatabaseError&) {
            // Nothing left to undo: SQLite already rolled back after the failure.
        }
    }
}

void Transaction::commit() {
    // done_ is set only after COMMIT succeeds; if it throws, the destructor still rolls back.
    db_.exec("COMMIT");
    done_ = true;
}

}  // namespace orvo::backend
