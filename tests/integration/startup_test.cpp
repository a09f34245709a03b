// Start-up as a user sees it: command line, socket placement, log lines and exit statuses.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support.hpp"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;

// Launches the real program as a child process for each case and checks what a user sees from
// outside: exit status, both output streams and the socket file. Runs expected to end by
// themselves go through run_to_exit, which returns a ProcessRun; runs expected to stay up go
// through Started, whose start returns once the socket accepts a connection. Accepting connections
// comes before the last start-up lines, so tests that depend on the complete start-up log first
// wait for the line about RPC calls. The child sees only the environment a test gives it, plus
// PATH and the sanitizer options.
struct ProcessRun {
    int status;
    std::string out;
    std::string err;
};

// The texts are copied into the result before `process` is destroyed, because its destructor
// removes the output files. A status of -1 means the program was still running at the time limit
// of wait_exit; the destructor then kills it. With no working directory given, the child stays in
// that of the test.
ProcessRun run_to_exit(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    ServerProcess process(ServerOptions{std::move(args), std::move(env), {}});
    const auto status = process.wait_exit();
    return ProcessRun{status.value_or(-1), process.stdout_text(), process.stderr_text()};
}

TEST(CommandLine, ExitStatusesAndOutput) {
    const ProcessRun help = run_to_exit({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Orvo Assistance web admin dashboard"), std::string::npos);
    EXPECT_NE(help.out.find("orvo_assistance_ui"), std::string::npos);
    EXPECT_NE(help.out.find("--dist PATH"), std::string::npos);
    EXPECT_EQ(run_to_exit({"-h"}).status, 0);

    // Each of these is a usage error: a missing value, an empty one, a repeated option, unknown
    // options and a positional argument. The usage text must then go to standard error with status
    // 2, while --help prints it to standard output with status 0.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--dist"},
                                                                  {"--dist", ""},
                                                                  {"--dist=a", "--dist=b"},
                                                                  {"--unknown"},
                                                                  {"positional"},
                                                                  {"-d", "x"},
                                                                  {"--version"}}) {
        SCOPED_TRACE(args.front());
        const ProcessRun run = run_to_exit(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("Usage: orvo_assistance_ui"), std::string::npos);
        EXPECT_EQ(run.out, "");
    }
}

// `dir` is declared before `process`, so it is destroyed after it: the server is dead before its
// directory is deleted. Keep that order.
struct Started {
    TempDir dir;
    std::unique_ptr<ServerProcess> process;

    // Returns void because ASSERT_TRUE needs that, and a failed assertion leaves only this
    // function. The child works inside `dir`, so relative paths it creates also land there.
    void start(std::map<std::string, std::string> env, const std::string& socket,
               std::vector<std::string> args = {}, mode_t umask_bits = 022) {
        process = std::make_unique<ServerProcess>(
            ServerOptions{std::move(args), std::move(env), dir.path(), umask_bits});
        ASSERT_TRUE(process->wait_until_listening(socket))
            << process->stderr_text() << process->stdout_text();
    }
};

TEST(Startup, SocketPlacementAndPermissions) {
    Started run;
    // Three missing levels, so the start succeeds only if the server creates the whole chain of
    // directories.
    const std::string socket_dir = run.dir.path() + "/not/yet/there";
    const std::string socket = socket_dir + "/orvo_assistance/ui.sock";
    // A umask of 077 strips all group and other bits from a newly bound socket. Finding 0660 below
    // therefore shows that the server sets the mode itself instead of leaving it to the umask.
    run.start({{"ORVO_SOCKET_DIR", socket_dir}}, socket, {}, 077);
    // The socket accepts from the bind on; the permission bits and the start-up lines follow.
    ASSERT_TRUE(run.process->wait_for_output("RPC calls are routed"));
    struct stat info {};
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear as well.
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    const std::string out = run.process->stdout_text();
    const std::size_t starting =
        out.find(" INFO orvo_assistance_ui: Orvo Assistance Admin Dashboard starting\n");
    const std::size_t ui_socket =
        out.find(" INFO orvo_assistance_ui:   UI socket: " + socket + "\n");
    const std::size_t rpc_line = out.find(
        " INFO orvo_assistance_ui:   RPC calls are routed through the front proxy to "
        "orvo_assistance/rpc.sock\n");
    // npos is the largest size_t, so a missing socket line would pass the first comparison below
    // and fail the second.
    ASSERT_NE(starting, std::string::npos) << out;
    EXPECT_LT(starting, ui_socket);
    EXPECT_LT(ui_socket, rpc_line);
    EXPECT_NE(out.find("UI mode: compiled page templates"), std::string::npos);
    EXPECT_EQ(out.find("Removed stale socket"), std::string::npos);
}

TEST(Startup, EmptySocketDirMeansTheWorkingDirectory) {
    Started run;
    // The path is relative to the child's working directory, which is the temporary directory. The
    // log shows it as the server built it, without an absolute prefix.
    run.start({{"ORVO_SOCKET_DIR", ""}}, run.dir.path() + "/orvo_assistance/ui.sock");
    EXPECT_TRUE(run.process->wait_for_output("UI socket: orvo_assistance/ui.sock\n"));
}

TEST(Startup, HomeGivesTheDefaultSocketDirectory) {
    Started run;
    // ORVO_SOCKET_DIR is absent from the child here, not merely empty, which is what selects the
    // path below HOME.
    run.start({{"HOME", run.dir.path()}},
              run.dir.path() + "/orvo/var/sockets/orvo_assistance/ui.sock");
}

TEST(Startup, StaleSocketIsRemovedAndTakenOver) {
    Started first;
    const std::string socket = first.dir.path() + "/orvo_assistance/ui.sock";
    first.start({{"ORVO_SOCKET_DIR", first.dir.path()}}, socket);
    // SIGKILL gives the server no chance to clean up, so the socket file stays behind with nobody
    // listening on it.
    first.process->kill();
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(socket)));

    // Connecting to the leftover file is refused, so the wait below succeeds only once this second
    // server has bound the path anew.
    ServerProcess second(ServerOptions{{}, {{"ORVO_SOCKET_DIR", first.dir.path()}}, {}});
    ASSERT_TRUE(second.wait_until_listening(socket));
    ASSERT_TRUE(second.wait_for_output("RPC calls are routed"));
    const std::string out = second.stdout_text();
    EXPECT_NE(out.find(" INFO orvo_assistance_ui: Removed stale socket: " + socket + "\n"),
              std::string::npos)
        << out;
    EXPECT_LT(out.find("Removed stale socket"),
              out.find("Orvo Assistance Admin Dashboard starting"));
}

TEST(Startup, FailuresEndWithStatusOne) {
    TempDir dir;
    // Something at the socket path that cannot be removed: a non-empty directory.
    std::filesystem::create_directories(dir.path() + "/busy/orvo_assistance/ui.sock/inside");
    // A plain file where the socket's directory should go.
    std::ofstream(dir.path() + "/file") << "x";
    struct Case {
        const char* name;
        std::string socket_dir;
        std::string error;
    };
    // The last path has a component of 120 characters, which is valid as a directory name but
    // exceeds the 108 bytes that a Unix socket address holds on Linux. For the plain file only the
    // form of the message is checked, not the error number.
    const std::vector<Case> cases{
        {"unremovable path", dir.path() + "/busy", "Error: Address already in use (os error 98)\n"},
        {"parent is a file", dir.path() + "/file", "(os error "},
        {"path too long", dir.path() + "/" + std::string(120, 'x'),
         "Error: File name too long (os error 36)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessRun run = run_to_exit({}, {{"ORVO_SOCKET_DIR", c.socket_dir}});
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
    // The failed runs leave the directory as it was, so the case can be repeated to look at
    // standard output, where the warning goes; the final error goes to standard error.
    const ProcessRun busy = run_to_exit({}, {{"ORVO_SOCKET_DIR", dir.path() + "/busy"}});
    EXPECT_NE(busy.out.find(" WARN orvo_assistance_ui: Failed to remove stale socket " +
                            dir.path() + "/busy/orvo_assistance/ui.sock: "),
              std::string::npos)
        << busy.out;
}

TEST(Startup, DevModeOnlyForExactlyDev) {
    const std::string warning =
        " WARN orvo_assistance_ui: UI auth mode: DEV (no identity enforcement on ui.sock routes)\n";
    for (const char* value : {"dev", "DEV", "Dev", "dev ", ""}) {
        SCOPED_TRACE(value);
        Started run;
        run.start({{"ORVO_SOCKET_DIR", run.dir.path()}, {"COLLAB_AUTH_MODE", value}},
                  run.dir.path() + "/orvo_assistance/ui.sock");
        // The absence of the warning means something only when the log is complete up to a later
        // line, so this wait must come before the text is read.
        ASSERT_TRUE(run.process->wait_for_output("RPC calls are routed"));
        const bool warned = run.process->stdout_text().find(warning) != std::string::npos;
        // Comparing as std::string compares characters; two `const char*` values would be compared
        // by address.
        EXPECT_EQ(warned, std::string(value) == "dev");
    }
}

TEST(Startup, DistDirectoryIsNotCheckedAtStart) {
    Started run;
    run.start({{"ORVO_SOCKET_DIR", run.dir.path()}}, run.dir.path() + "/orvo_assistance/ui.sock",
              {"--dist", "/no/such/dir"});
    // The server starts although the directory does not exist, and logs the path as it was given.
    EXPECT_TRUE(run.process->wait_for_output(
        " INFO orvo_assistance_ui: UI mode: WASM dist at /no/such/dir\n"));
}

TEST(Startup, LogFilterFromTheEnvironment) {
    struct Case {
        const char* filter;
        bool info_shown;
    };
    // The start-up lines carry the target orvo_assistance_ui, so a rule for its routes submodule
    // alone does not show them, while a rule naming the target overrides the general "error". An
    // unparsable filter and an empty one both leave info lines visible.
    for (const Case c : {Case{"warn", false}, Case{"orvo_assistance_ui::routes=info", false},
                         Case{"error,orvo_assistance_ui=info", true}, Case{"not a filter!", true},
                         Case{"", true}}) {
        SCOPED_TRACE(c.filter);
        Started run;
        run.start({{"ORVO_SOCKET_DIR", run.dir.path()}, {"ORVO_LOG", c.filter}},
                  run.dir.path() + "/orvo_assistance/ui.sock");
        // Absent lines cannot be awaited; a present one can.
        const bool shown = c.info_shown ? run.process->wait_for_output("Dashboard starting")
                                        : run.process->stdout_text().find("Dashboard starting") !=
                                              std::string::npos;
        EXPECT_EQ(shown, c.info_shown);
    }
}

}  // namespace
}  // namespace orvo::test
