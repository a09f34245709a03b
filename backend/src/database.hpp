#pragma once

// A thin layer over SQLite: one connection, prepared statements cached by their SQL text,
// values bound by position, and transactions that roll back unless committed.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvo::backend {

class DatabaseError : public std::runtime_error {
  public:
    DatabaseError(std::string message, int code)
        : std::runtime_error(std::move(message)), code_(code) {}
    int code() const { return code_; }
    // A UNIQUE, FOREIGN KEY or CHECK rule refused the change.
    bool is_constraint() const { return (code_ & 0xff) == SQLITE_CONSTRAINT; }
    // The connection's deadline passed and SQLite stopped the statement (Database::Deadline).
    bool is_interrupted() const { return (code_ & 0xff) == SQLITE_INTERRUPT; }

  private:
    int code_;
};

struct Null {};

class Statement {
  public:
    explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    void bind(int index, std::int64_t value);
    void bind(int index, std::uint64_t value) { bind(index, static_cast<std::int64_t>(value)); }
    void bind(int index, int value) { bind(index, static_cast<std::int64_t>(value)); }
    void bind(int index, bool value) { bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    void bind(int index, std::string_view value);
    void bind(int index, const std::string& value) { bind(index, std::string_view(value)); }
    void bind(int index, const char* value) { bind(index, std::string_view(value)); }
    void bind(int index, Null);
    void bind(int index, std::nullptr_t) { bind(index, Null{}); }
    void bind_blob(int index, std::string_view bytes);
    template <typename T>
    void bind(int index, const std::optional<T>& value) {
        if (value) {
            bind(index, *value);
        } else {
            bind(index, Null{});
        }
    }

    // Advances to the next row; false once the statement is done.
    bool step();

    bool is_null(int column) const;
    std::int64_t int64(int column) const;
    std::uint64_t id(int column) const { return static_cast<std::uint64_t>(int64(column)); }
    double real(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::optional<std::uint64_t> optional_id(int column) const;
    std::string blob(int column) const;
    int column_count() const;

    // Ends the current run early, releasing its read snapshot.
    void finish();

  private:
    friend class Database;
    sqlite3_stmt* statement_;
};

class Database {
  public:
    enum class Access { read_write, read_only };

    // Opens (creating when missing) the database file, in WAL mode with foreign keys on. A
    // read-only connection refuses every write (PRAGMA query_only), so a method declared as a
    // reader cannot change anything behind the writer's back.
    explicit Database(const std::string& path, Access access = Access::read_write);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    void exec(std::string_view sql);

    // The cached statement for `sql`, reset, with `values` bound to ?1, ?2, ...
    template <typename... Values>
    Statement& query(std::string_view sql, const Values&... values) {
        Statement& statement = prepared(sql);
        int index = 0;
        (statement.bind(++index, values), ...);
        return statement;
    }

    // Runs a statement that returns no rows; the number of rows it changed.
    template <typename... Values>
    int run(std::string_view sql, const Values&... values) {
        Statement& statement = query(sql, values...);
        statement.step();
        return changes();
    }

    std::uint64_t last_insert_id() const;
    int changes() const;
    sqlite3* handle() const { return db_; }

    // While one lives, any statement of this connection still running at `until` is stopped
    // (DatabaseError::is_interrupted), checked every few hundred steps of SQLite's machine.
    class Deadline {
      public:
        Deadline(Database& db, std::chrono::steady_clock::time_point until);
        Deadline(const Deadline&) = delete;
        Deadline& operator=(const Deadline&) = delete;
        ~Deadline();

      private:
        Database& db_;
    };

  private:
    static int past_deadline(void* database);
    Statement& prepared(std::string_view sql);
    sqlite3* db_ = nullptr;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    std::unordered_map<std::string, std::unique_ptr<Statement>> statements_;
};

// BEGIN IMMEDIATE now (BEGIN for a reader: one snapshot for the whole call); ROLLBACK at
// destruction unless commit() ran.
class Transaction {
  public:
    enum class Kind { write, read };
    explicit Transaction(Database& db, Kind kind = Kind::write);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    void commit();

  private:
    Database& db_;
    bool done_ = false;
};

// The schema, created or brought up to date in one transaction per step.
void migrate(Database& db);

}  // namespace orvo::backend
