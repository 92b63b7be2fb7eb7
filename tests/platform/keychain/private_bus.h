/*
 * Starts a dbus-daemon child with its own configuration and socket directory, and stops it and
 * removes the directory when the object goes. The constructor blocks until the daemon has printed
 * its address, then exports that address, so keychain calls must come after it. A failed start is
 * recorded as a test failure and leaves the address empty, which tests check before going on.
 */
#pragma once
// A private D-Bus daemon for one test process, made the session bus by
// DBUS_SESSION_BUS_ADDRESS. Its configuration lists no service directories,
// so nothing is started on demand: a name has an owner only when a test
// takes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

class PrivateBus {
public:
    PrivateBus() {
        // The process ID keeps test processes that run side by side apart.
        dir_ = std::filesystem::temp_directory_path() / ("keychain-bus-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const auto config = dir_ / "bus.conf";
        // With unix:dir the daemon picks the socket name itself, which is why its address has to
        // be read back.
        std::ofstream(config) << "<busconfig>\n"
                                 "  <type>session</type>\n"
                                 "  <listen>unix:dir=" << dir_.string() << "</listen>\n"
                                 "  <policy context=\"default\">\n"
                                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                 "    <allow eavesdrop=\"true\"/>\n"
                                 "    <allow own=\"*\"/>\n"
                                 "  </policy>\n"
                                 "</busconfig>\n";
        const std::string configArg = "--config-file=" + config.string();
        gchar* argv[] = {g_strdup("dbus-daemon"), g_strdup(configArg.c_str()), g_strdup("--nofork"),
                         g_strdup("--print-address=1"), nullptr};
        gint out = -1;
        GError* error = nullptr;
        // Not reaping the child leaves it for waitpid in the destructor, and --nofork makes pid_
        // the daemon itself.
        const gboolean spawned =
            g_spawn_async_with_pipes(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                     nullptr, nullptr, &pid_, nullptr, &out, nullptr, &error);
        for (gchar* arg : argv) g_free(arg);
        if (!spawned) {
            ADD_FAILURE() << "cannot start dbus-daemon: " << error->message;
            g_error_free(error);
            return;
        }
        // Reads up to the newline, or to end of file if the daemon exits early.
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') address_ += c;
        ::close(out);
        if (address_.empty()) ADD_FAILURE() << "dbus-daemon printed no address";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~PrivateBus() {
        // After a failed start pid_ is still 0, and kill with 0 would signal the test's own
        // process group.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            g_spawn_close_pid(pid_);
        }
        // The error_code overload does not throw, which matters in a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // A copy would stop the same child and remove the same directory twice.
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    std::filesystem::path dir_;
    std::string address_;
    GPid pid_ = 0;
};
