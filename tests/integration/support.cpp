/*
 * Runs the server binary as a child process and talks to it over Unix sockets, for tests that
 * treat it as a closed box. ServerProcess sends the child's output to files in its own temporary
 * directory, so waiting means polling those files, the socket or the process state. FakeBackend
 * plays the other end: one thread accepts, a further thread per connection records the request
 * under a mutex and writes the scripted bytes. On the client side http_request builds the text,
 * exchange_raw sends it and reads until the server closes, and parse_reply splits the result.
 * ServerFixture::start joins these parts for tests that need a ready server.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef ORVO_UI_BINARY
#error "ORVO_UI_BINARY must name the program under test"
#endif

namespace orvo::test {

namespace {

using namespace std::chrono_literals;

std::string lowered(std::string text) {
    for (char& c : text) {
        // std::tolower is undefined for negative values other than EOF, so bytes above 127 must
        // pass through unsigned char first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal size is refused too, because the terminating zero needs a byte: with an array of
    // 108, a path of 107 characters is the longest that fits.
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Reads until `needle` is in `buffer` or the peer closes; false when it never came.
bool read_until(int fd, std::string& buffer, const std::string& needle) {
    char chunk[8192];
    // The whole buffer is searched after each read, so a needle split across two reads is still
    // found.
    while (buffer.find(needle) == std::string::npos) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            return false;
        }
        // One read can deliver bytes beyond the needle. They stay in `buffer`, and serve takes
        // them as the start of the body.
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/orvo-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken permissions away from the directory; without them its contents could
    // not be deleted. Errors are swallowed because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

// Builds all strings and pointer arrays before the fork, so the child only has to make system
// calls. The parent returns at once, without knowing whether the program could be started; that
// shows later through wait_exit or the output files.
ServerProcess::ServerProcess(ServerOptions options) {
    std::vector<std::string> argv_text{ORVO_UI_BINARY};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_text{"PATH=/usr/bin:/bin"};
    // The child does not inherit the environment, so sanitizer settings are handed over one by one
    // to keep them in force in the program under test.
    for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(passed)) {
            env_text.push_back(std::string(passed) + "=" + value);
        }
    }
    for (const auto& [name, value] : options.env) {
        env_text.push_back(name + "=" + value);
    }
    // These pointers refer into `argv_text` and `env_text`, which must not grow or change from
    // here on. execve needs both arrays to end with a null pointer.
    std::vector<char*> argv;
    for (auto& text : argv_text)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : env_text)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    const std::string out_path = output_dir_.path() + "/stdout";
    const std::string err_path = output_dir_.path() + "/stderr";

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    // The child leaves only through execve or _exit: a normal exit would run the exit handlers and
    // flush the buffers copied from the test process. Status 126 means the working directory could
    // not be entered, 127 that the program could not be executed.
    if (pid_ == 0) {
        ::umask(options.umask_bits);
        if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) {
            ::_exit(126);
        }
        // The child creates these files itself, after the umask is set; mode 0600 is unaffected by
        // the 022 and 077 in use. Their paths are absolute, so the chdir above does not matter.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

// Killing comes first; `output_dir_` is destroyed after this body, when the child can no longer
// write into it.
ServerProcess::~ServerProcess() {
    kill();
}

bool ServerProcess::wait_until_listening(const std::string& socket_path,
                                         std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // A successful connection is the proof of readiness and is closed at once, so the server
        // sees one connection without a request for it.
        const int fd = connect_unix(socket_path);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        // A zero limit makes a single check. It ends the wait early when the server has died,
        // instead of using up the whole limit.
        if (wait_exit(0ms)) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Once a status is stored, waitpid must not be called again, since the process has been
    // reaped. Later calls return the stored value.
    while (!exit_status_ && pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Death by signal is reported the way a shell does: SIGKILL, number 9, gives 137.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // The deadline is tested after waitpid, so even a limit of zero checks the process once.
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    return exit_status_;
}

void ServerProcess::kill() {
    // A reaped process id may be given to another process, so the signal is sent only while no
    // status is known. That also makes repeated calls harmless.
    if (pid_ > 0 && !exit_status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Uses the same encoding as wait_exit, so a later wait_exit returns 137 without waiting.
        exit_status_ = 128 + SIGKILL;
    }
}

std::string ServerProcess::stdout_text() const {
    return read_file(output_dir_.path() + "/stdout");
}
std::string ServerProcess::stderr_text() const {
    return read_file(output_dir_.path() + "/stderr");
}

bool ServerProcess::wait_for_output(const std::string& needle,
                                    std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Rereads the whole file each round, which also finds text that arrived in several writes. It
    // does not watch the process, so after a crash the wait lasts until the limit.
    while (stdout_text().find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

FakeBackend::FakeBackend(const std::string& socket_path, Script script)
    : path_(socket_path), script_(std::move(script)) {
    // The backend may be created before the server has made this directory. A leftover socket file
    // must go as well, since bind fails on an existing path.
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unix_address(path_);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 128) != 0) {
        throw std::runtime_error("fake backend cannot listen on " + path_);
    }
    // Started last, when the listener and the members the thread uses are ready. Clients can
    // connect as soon as the constructor returns.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeBackend::~FakeBackend() {
    stopping_ = true;
    // The acceptor must end first: it alone appends to `workers_`, so the loop below can then walk
    // the vector without a lock. Joining a worker waits until its client has sent its request or
    // closed the connection.
    acceptor_.join();
    for (auto& worker : workers_) {
        worker.join();
    }
    ::close(listener_);
    ::unlink(path_.c_str());
}

std::vector<ReceivedRequest> FakeBackend::requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
}

void FakeBackend::accept_loop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // The wait of 20 ms lets the loop notice `stopping_`; a plain blocking accept would keep
        // the destructor waiting for another client.
        if (::poll(&waiting, 1, 20) <= 0) {
            continue;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Counted on accept, so connections that never deliver a request are included, unlike in
        // `requests_`.
        ++connections_;
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeBackend::serve(int fd) {
    std::string buffer;
    if (!read_until(fd, buffer, "\r\n\r\n")) {
        ::close(fd);
        return;
    }
    // The 4 covers the blank line, which stays with the head. Whatever came in the same reads
    // begins the body.
    const std::size_t head_end = buffer.find("\r\n\r\n") + 4;
    ReceivedRequest request{buffer.substr(0, head_end), buffer.substr(head_end)};
    // Leaves before the request is recorded, so such a connection shows only in connection_count.
    if (close_after_head_) {
        ::close(fd);
        return;
    }
    std::size_t length = 0;
    const std::string head = lowered(request.head);
    // The leading line break ties the match to the start of a header line, and 18 is the length of
    // the searched text. Without this header the length stays 0 and the body is whatever arrived
    // together with the head.
    if (const auto at = head.find("\r\ncontent-length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 18));
    }
    char chunk[65536];
    while (request.body.size() < length) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        // A client that stops early still gets its shortened body recorded and answered.
        if (got <= 0) {
            break;
        }
        request.body.append(chunk, static_cast<std::size_t>(got));
    }
    {
        // Recorded before the answer is written, so a client that has its reply can rely on
        // finding the request in requests(). The lock is released before the script runs, so a
        // slow script does not block other threads.
        std::lock_guard guard(mutex_);
        requests_.push_back(request);
    }
    write_all(fd, script_(request));
    ::close(fd);
}

FakeBackend::Script replying(std::string reply) {
    return [reply = std::move(reply)](const ReceivedRequest&) { return reply; };
}

std::optional<std::string> HttpReply::header(const std::string& lowered_name) const {
    for (const auto& [name, value] : headers) {
        // Stored names are in lower case, so the argument must be too. Of repeated headers the
        // first one is returned; header_count reveals the others.
        if (name == lowered_name) {
            return value;
        }
    }
    return std::nullopt;
}

std::size_t HttpReply::header_count(const std::string& lowered_name) const {
    std::size_t count = 0;
    for (const auto& [name, value] : headers) {
        count += name == lowered_name ? 1 : 0;
    }
    return count;
}

HttpReply parse_reply(const std::string& raw) {
    HttpReply reply;
    reply.raw = raw;
    std::size_t start = 0;
    while (true) {
        const std::size_t head_end = raw.find("\r\n\r\n", start);
        // Without a complete head the status stays 0, or keeps that of an interim answer already
        // read; `raw` holds the text in either case.
        if (head_end == std::string::npos) {
            return reply;
        }
        std::istringstream lines(raw.substr(start, head_end - start));
        std::string line;
        std::getline(lines, line);
        // Takes the number after the first space: "HTTP/1.1 404 Not Found" gives 404. A line
        // without a number gives 0, which ends the loop below.
        reply.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
        reply.headers.clear();
        while (std::getline(lines, line)) {
            // getline splits at the line feed and leaves the carriage return. The last header has
            // none, because the text was cut before the blank line.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            if (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            reply.headers.emplace_back(lowered(line.substr(0, colon)), value);
        }
        start = head_end + 4;
        if (reply.status >= 200 || reply.status < 100) {
            break;  // interim 1xx answers come before the real one
        }
    }
    reply.body = raw.substr(start);
    // Cuts off bytes beyond the declared length; a shorter body is kept as it is. On a 304 the
    // header describes a body that is not sent, so there everything after the head is kept.
    if (auto length = reply.header("content-length"); length && reply.status != 304) {
        reply.body = reply.body.substr(0, std::stoul(*length));
    }
    return reply;
}

// The caller owns the returned descriptor. A missing file and a socket nobody listens on both give
// -1, which is why wait_until_listening can simply retry.
int connect_unix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unix_address(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void write_all(int fd, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t sent =
            ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        // A peer that answers and closes early is normal in these tests, so the rest is dropped
        // without an error. MSG_NOSIGNAL keeps such a peer from ending the test process with
        // SIGPIPE.
        if (sent <= 0) {
            return;
        }
        written += static_cast<std::size_t>(sent);
    }
}

std::string exchange_raw(const std::string& socket_path, const std::string& raw_request,
                         std::chrono::milliseconds limit) {
    return exchange_raw(socket_path, raw_request, Sending::goes_on, limit);
}

std::string exchange_raw(const std::string& socket_path, const std::string& raw_request,
                         Sending sending, std::chrono::milliseconds limit) {
    const int fd = connect_unix(socket_path);
    if (fd < 0) {
        throw std::runtime_error("cannot connect to " + socket_path);
    }
    // Splits the limit into seconds and microseconds: 1500 ms become 1 and 500000. It applies to
    // each read, not to the exchange as a whole.
    timeval timeout{static_cast<time_t>(limit.count() / 1000),
                    static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    write_all(fd, raw_request);
    // Closes only the sending direction, so the reply can still be read.
    if (sending == Sending::ends) {
        ::shutdown(fd, SHUT_WR);
    }
    std::string received;
    char chunk[65536];
    while (true) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        // End of stream, an error and a time-out all end the loop, and the caller gets what has
        // arrived so far, possibly an empty string.
        if (got <= 0) {
            break;
        }
        received.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return received;
}

HttpReply http_request(const std::string& socket_path, const std::string& method,
                       const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body) {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& [name, value] : headers) {
        raw += name + ": " + value + "\r\n";
    }
    if (!body.empty()) {
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    // exchange_raw reads until the server closes, so without this header a kept-alive connection
    // would stall until the time-out.
    raw += "Connection: close\r\n\r\n" + body;
    return parse_reply(exchange_raw(socket_path, raw));
}

void ServerFixture::start(std::map<std::string, std::string> extra_env,
                          std::vector<std::string> args) {
    // HOME also points into the temporary directory, so defaults derived from it stay there.
    // Entries in `extra_env` replace these, but the socket must still end up at `ui_sock`, which
    // is fixed from `dir`.
    std::map<std::string, std::string> env{{"ORVO_SOCKET_DIR", dir.path()}, {"HOME", dir.path()}};
    for (auto& [name, value] : extra_env) {
        env[name] = value;
    }
    server = std::make_unique<ServerProcess>(ServerOptions{std::move(args), env, dir.path()});
    // Waits for the log line as well, because the socket accepts connections before start-up has
    // finished. Failure throws, which ends the calling test at once.
    if (!server->wait_until_listening(ui_sock) ||
        !server->wait_for_output("RPC calls are routed")) {
        throw std::runtime_error("server did not start: " + server->stderr_text() +
                                 server->stdout_text());
    }
}

// A file that does not exist yet reads as an empty string. The polling in wait_for_output depends
// on this, since the child creates its output files only after the fork.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace orvo::test
