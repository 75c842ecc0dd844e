/*
 * Runs PgBouncer or pgpool as a child process in front of a test PostgreSQL server, and offers a
 * TCP proxy that can hold back either direction of its traffic. Both poolers start the same way:
 * find the program, make a private folder, write a configuration for a free port, spawn, and poll
 * until the port accepts, with up to three tries. They are stopped before their folder is removed.
 * The proxy runs a poll loop on its own thread; callers steer it through the stall flags plus a
 * byte in a wake pipe, and share its list of links under a mutex.
 */
#include "tests/support/poolers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/free_port.hpp"

namespace testkit {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes the first executable match in PATH order, then tries /usr/sbin, which an ordinary user's
// PATH may lack. An empty result means not found, and the constructors turn it into an exception.
std::string FindProgram(const std::string& name) {
  std::vector<std::string> candidates;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) candidates.push_back(dir + "/" + name);
  }
  candidates.push_back("/usr/sbin/" + name);
  for (const auto& c : candidates) {
    if (access(c.c_str(), X_OK) == 0) return c;
  }
  return "";
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A file that cannot be opened reads as an empty string, so Log() also works when a pooler never
// got as far as writing one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary folder owned by the account the pooler runs as: "postgres"
// when the test runs as root (neither pooler runs as root), else ourselves.
struct Account {
  uid_t uid = geteuid();
  gid_t gid = getegid();
};

Account MakeDir(const std::string& prefix, std::string& dir) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
  dir = tmpl;
  Account who;
  if (who.uid == 0) {
    passwd* pw = getpwnam("postgres");
    if (pw == nullptr) throw std::runtime_error("no \"postgres\" account to run " + prefix);
    who.uid = pw->pw_uid;
    who.gid = pw->pw_gid;
    if (chown(dir.c_str(), who.uid, who.gid) != 0) throw std::runtime_error("chown " + dir);
  }
  return who;
}

void WritePrivate(const std::string& path, const std::string& text, const Account& who) {
  // The temporary stream is closed at the end of this statement, so the whole text is written
  // before the owner changes.
  std::ofstream(path, std::ios::trunc) << text;
  if (chown(path.c_str(), who.uid, who.gid) != 0) throw std::runtime_error("chown " + path);
  chmod(path.c_str(), 0600);
}

// Forks and runs argv as the account, its output appended to log, in a
// process group of its own when group is set, sent death_signal when the
// test binary dies.
pid_t Spawn(const std::vector<std::string>& args, const Account& who, const std::string& log,
            bool group, int death_signal) {
  // Built before the fork, so that the child need not allocate: only the forking thread lives on
  // there, and another one may have held the allocator's lock. The pointers borrow from args,
  // which outlives the call.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    if (group) setpgid(0, 0);
    // Groups, then gid, then uid: once the uid is given up, the process may no longer change the
    // other two.
    if (geteuid() == 0 &&
        (setgroups(1, &who.gid) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0))
      _exit(126);
    // After the change of account, which clears it.
    prctl(PR_SET_PDEATHSIG, death_signal);
    // If the parent died before prctl took effect, no signal will ever come. The child has a new
    // parent by then, so the pids differ and it quits.
    if (getppid() != parent) _exit(125);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the unflushed output copied
    // from the test binary.
    _exit(127);
  }
  // Makes kill(-pid) valid as soon as Spawn returns. Once the child has passed execv this call
  // fails, which does no harm, as the child has set its group by then.
  if (group) setpgid(pid, pid);  // either side may run first
  return pid;
}

// Waits until the process listens on port: true, or false once it has
// exited (a port taken meanwhile: the caller tries another) or after 5 s.
bool AwaitListening(pid_t pid, int port) {
  // 250 rounds of 20 ms make the 5 s. The exit is checked before the port, because a connect would
  // also succeed against another program that holds the port while our child has already given up.
  for (int i = 0; i < 250; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    if (Accepts(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Name and password go into the URL unescaped, so they must not contain characters with a meaning
// there, such as "@" or "/".
std::string PostgresUrl(const PgServer& server, int port) {
  const auto& app = server.StartOptions().app;
  return "postgres://" + app.name + ":" + app.password + "@127.0.0.1:" + std::to_string(port) +
         "/" + server.StartOptions().database + "?sslmode=disable";
}

// A hang-up or error also counts as readable, so the caller goes on to read and finds the failure.
// A timeout gives false, and so does a signal that interrupts the wait.
bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

// ---------------------------------------------------------------- Bouncer

std::string Bouncer::Binary() {
  return FindProgram("pgbouncer");
}

Bouncer::Bouncer(const PgServer& server, BouncerOptions options) : server_(server) {
  std::string binary = Binary();
  if (binary.empty()) throw std::runtime_error("pgbouncer is not installed");
  Account who = MakeDir("pgbouncer-test", dir_);
  const auto& app = server.StartOptions().app;
  // For the default role the line reads "app" "app-secret". With the password in clear, PgBouncer
  // can both check the client's SCRAM login and log in to the server itself.
  WritePrivate(dir_ + "/userlist.txt", '"' + app.name + "\" \"" + app.password + "\"\n", who);
  if (options.client_tls) {
    const std::string key = dir_ + "/pgbouncer.key", cert = dir_ + "/pgbouncer.crt";
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-keyout " +
        key + " -out " + cert + " 2>/dev/null";
    // openssl creates the files as the current user. When that is root, the pooler's account could
    // not read the key without the chown.
    if (std::system(make.c_str()) != 0 || chown(key.c_str(), who.uid, who.gid) != 0 ||
        chown(cert.c_str(), who.uid, who.gid) != 0) {
      throw std::runtime_error("cannot make a certificate for pgbouncer");
    }
  }
  // The port is part of the ini file, so each attempt picks a new one and writes the file again.
  // pid_ is set only once the port accepts, which ends the loop.
  for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
    port_ = FreePort();
    std::ostringstream ini;
    // admin_users lets the app role into the admin console that Admin() needs. PgBouncer refuses
    // startup parameters it does not know, hence the entry for extra_float_digits, which some
    // clients send.
    ini << "[databases]\n"
        << server.StartOptions().database << " = host=127.0.0.1 port=" << server.Port()
        << " dbname=" << server.StartOptions().database << "\n"
        << "[pgbouncer]\n"
        << "listen_addr = 127.0.0.1\n"
        << "listen_port = " << port_ << "\n"
        << "unix_socket_dir =\n"
        << "auth_type = scram-sha-256\n"
        << "auth_file = " << dir_ << "/userlist.txt\n"
        << "admin_users = " << app.name << "\n"
        << "pool_mode = " << options.pool_mode << "\n"
        << "default_pool_size = " << options.default_pool_size << "\n"
        << "max_client_conn = " << options.max_client_conn << "\n"
        << "ignore_startup_parameters = extra_float_digits\n"
        << "logfile = " << dir_ << "/pgbouncer.log\n";
    if (options.client_tls) {
      ini << "client_tls_sslmode = require\n"
          << "client_tls_key_file = " << dir_ << "/pgbouncer.key\n"
          << "client_tls_cert_file = " << dir_ << "/pgbouncer.crt\n"
          << "server_tls_sslmode = prefer\n";
    }
    WritePrivate(dir_ + "/pgbouncer.ini", ini.str(), who);
    pid_t pid = Spawn({binary, dir_ + "/pgbouncer.ini"}, who, dir_ + "/stderr.log", false, SIGTERM);
    if (AwaitListening(pid, port_)) {
      pid_ = pid;
    } else {
      // After a timeout the child is still running; it has to be gone before the next attempt
      // rewrites its configuration.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) throw std::runtime_error("pgbouncer did not start:\n" + Log());
}

Bouncer::~Bouncer() {
  // The console connection goes first, and the process is reaped before its folder is removed,
  // because its logs are in there.
  DropPauser();
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Bouncer::Dsn() const {
  return PostgresUrl(server_, port_);
}

std::string Bouncer::Log() const {
  return ReadFile(dir_ + "/pgbouncer.log") + ReadFile(dir_ + "/stderr.log");
}

// Connects to "pgbouncer", the virtual database that serves as admin console. The caller owns the
// connection and must PQfinish it. libpq wants that after a failed connect too, and the message is
// copied first because it lives in the connection.
PGconn* Bouncer::Admin() const {
  const auto& app = server_.StartOptions().app;
  std::string url = "postgres://" + app.name + ":" + app.password +
                    "@127.0.0.1:" + std::to_string(port_) + "/pgbouncer?sslmode=disable";
  PGconn* conn = PQconnectdb(url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("pgbouncer admin console: " + message);
  }
  return conn;
}

// Sends PAUSE without reading the answer, which PgBouncer gives only once the database's server
// connections are released; a test with an open transaction would block here. pauser_ stays open
// for WaitPaused to collect the answer, and a second connection watches for the pause to begin.
void Bouncer::Pause() {
  DropPauser();
  pauser_ = Admin();
  // The console speaks only the simple protocol.
  std::string sql = "PAUSE " + server_.StartOptions().database;
  if (PQsendQuery(pauser_, sql.c_str()) == 0) {
    std::string message = PQerrorMessage(pauser_);
    DropPauser();
    throw std::runtime_error("pgbouncer PAUSE: " + message);
  }
  // The pause holds once PgBouncer has read it, which SHOW DATABASES shows
  // (its "paused" column) before any server connection is released.
  PGconn* probe = Admin();
  bool paused = false;
  for (int i = 0; i < 250 && !paused; ++i) {
    PGresult* r = PQexec(probe, "SHOW DATABASES");
    // PQfnumber gives -1 when the query failed or the column is missing; the row loop is then
    // skipped and the next round asks again.
    int name = PQfnumber(r, "name");
    int flag = PQfnumber(r, "paused");
    for (int row = 0; name >= 0 && flag >= 0 && row < PQntuples(r); ++row) {
      paused = paused || (PQgetvalue(r, row, name) == server_.StartOptions().database &&
                          std::string(PQgetvalue(r, row, flag)) == "1");
    }
    PQclear(r);
    if (!paused) std::this_thread::sleep_for(20ms);
  }
  PQfinish(probe);
  if (!paused) throw std::runtime_error("pgbouncer: PAUSE did not take hold:\n" + Log());
}

// Returns true once PAUSE has completed, that is, when the server connections are released. It
// returns false without a pending Pause, on a timeout, or when the connection or command failed.
// After a timeout it can be called again, since the answer is still outstanding.
bool Bouncer::WaitPaused(int timeout_ms) {
  if (pauser_ == nullptr) return false;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (PQconsumeInput(pauser_) == 0) return false;
    // Checked before waiting on the socket: the answer may already sit in libpq's buffer, and then
    // the socket would not become readable again.
    if (PQisBusy(pauser_) == 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The time left is worked out anew each round, so an answer arriving in pieces cannot stretch
    // the total beyond timeout_ms.
    if (left <= 0ms || !WaitReadable(PQsocket(pauser_), static_cast<int>(left.count())))
      return false;
  }
  bool ok = true;
  // libpq regards the command as finished only when PQgetResult returns null, so the results are
  // read to the end even after a failed one.
  while (PGresult* r = PQgetResult(pauser_)) {
    ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  return ok;
}

void Bouncer::Resume() {
  // A connection of its own, as pauser_ may still be waiting for the answer to PAUSE and cannot
  // take another command.
  PGconn* admin = Admin();
  std::string sql = "RESUME " + server_.StartOptions().database;
  PGresult* r = PQexec(admin, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  // Copied before PQclear, which frees the text. The throw comes last, so both connections are
  // closed on failure too.
  std::string message = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(admin);
  DropPauser();
  if (!ok) throw std::runtime_error("pgbouncer RESUME: " + message);
}

void Bouncer::DropPauser() {
  if (pauser_ != nullptr) PQfinish(pauser_);
  pauser_ = nullptr;
}

// ---------------------------------------------------------------- Pgpool

std::string Pgpool::Binary() {
  return FindProgram("pgpool");
}

Pgpool::Pgpool(const PgServer& server, PgpoolOptions options)
    : server_(server), options_(std::move(options)) {
  std::string binary = Binary();
  if (binary.empty()) throw std::runtime_error("pgpool is not installed");
  Account who = MakeDir("pgpool-test", dir_);
  const auto& app = server.StartOptions().app;
  // The password in clear ("TEXT"): pgpool needs it to answer the server's
  // SCRAM exchange for the client.
  WritePrivate(dir_ + "/pool_passwd", app.name + ":TEXT" + app.password + "\n", who);
  // Empty files, named on the command line in Start, so that pgpool does not look for them at its
  // default paths.
  WritePrivate(dir_ + "/pcp.conf", "", who);
  WritePrivate(dir_ + "/pool_hba.conf", "", who);
  fs::create_directory(dir_ + "/oiddir");
  if (chown((dir_ + "/oiddir").c_str(), who.uid, who.gid) != 0)
    throw std::runtime_error("chown " + dir_);
  for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
    port_ = FreePort();
    std::ostringstream conf;
    // With a single backend there is nothing to fail over to. The failover flags and the zero
    // check periods keep pgpool from detaching it when a test stops or restarts the server.
    conf << "backend_clustering_mode = 'raw'\n"
         << "listen_addresses = '127.0.0.1'\n"
         << "port = " << port_ << "\n"
         << "unix_socket_directories = '" << dir_
         << "'\n"
         // The control port only as a socket in our folder: its number
         // names the socket file, and no TCP port is taken.
         << "pcp_listen_addresses = ''\n"
         << "pcp_port = 9898\n"
         << "pcp_socket_dir = '" << dir_ << "'\n"
         << "wd_ipc_socket_dir = '" << dir_ << "'\n"
         << "backend_hostname0 = '127.0.0.1'\n"
         << "backend_port0 = " << server.Port() << "\n"
         << "backend_weight0 = 1\n"
         << "backend_flag0 = 'DISALLOW_TO_FAILOVER'\n"
         << "enable_pool_hba = off\n"
         << "pool_passwd = '" << dir_ << "/pool_passwd'\n"
         << "num_init_children = " << options_.num_init_children << "\n"
         << "max_pool = " << options_.max_pool << "\n"
         << "connection_cache = " << (options_.connection_cache ? "on" : "off") << "\n"
         << "pid_file_name = '" << dir_ << "/pgpool.pid'\n"
         << "logdir = '" << dir_ << "'\n"
         << "memqcache_oiddir = '" << dir_ << "/oiddir'\n"
         << "log_destination = 'stderr'\n"
         << "log_per_node_statement = " << (options_.log_per_node_statement ? "on" : "off") << "\n"
         << "health_check_period = 0\n"
         << "sr_check_period = 0\n"
         << "load_balance_mode = off\n"
         << "use_watchdog = off\n"
         << "failover_on_backend_error = off\n";
    // Each entry must be a complete configuration line; nothing is quoted or checked here.
    for (const auto& line : options_.extra_settings) conf << line << "\n";
    WritePrivate(dir_ + "/pgpool.conf", conf.str(), who);
    Start(binary, who.uid, who.gid);
  }
  if (pid_ < 0) throw std::runtime_error("pgpool did not start:\n" + Log());
}

// Makes one attempt and sets pid_ only on success, which the constructor's loop tests. With -n
// pgpool stays in the foreground, so the spawned pid remains its main process.
void Pgpool::Start(const std::string& binary, uid_t uid, gid_t gid) {
  // Fast shutdown when the test binary dies: pgpool ends its children.
  pid_t pid = Spawn({binary, "-n", "-f", dir_ + "/pgpool.conf", "-F", dir_ + "/pcp.conf", "-a",
                     dir_ + "/pool_hba.conf"},
                    Account{uid, gid}, dir_ + "/pgpool.log", true, SIGINT);
  if (AwaitListening(pid, port_)) {
    pid_ = pid;
    return;
  }
  // The negative pid addresses the whole process group, so children pgpool has already forked end
  // with it.
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

Pgpool::~Pgpool() {
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Pgpool::Stop() {
  if (pid_ <= 0) return;
  // Fast shutdown first, so that pgpool gives back its shared memory and
  // ends its server sessions; then whatever of its group is left.
  kill(pid_, SIGINT);
  bool ended = false;
  for (int i = 0; i < 250 && !ended; ++i) {
    ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  // The group outlives its leader while any member is left, so this still reaches orphaned
  // children; with none left the call just fails. If the 5 s ran out, it also ends the main
  // process, and the waitpid below can return.
  kill(-pid_, SIGKILL);
  if (!ended) waitpid(pid_, nullptr, 0);
  // Makes a second Stop, such as the destructor's, do nothing.
  pid_ = -1;
}

std::string Pgpool::Dsn() const {
  return PostgresUrl(server_, port_);
}

std::string Pgpool::Log() const {
  return ReadFile(dir_ + "/pgpool.log");
}

// ---------------------------------------------------------------- StallProxy

// One proxied connection: fds[kToServer] is the client's socket (the side
// that sends towards the server), fds[kToClient] the server's.
struct StallProxy::Link {
  int fds[2] = {-1, -1};
  std::string pending[2];  // read from fds[d], not yet written to the other
  // fds[d] will send no more; the opposite direction may carry on.
  bool eof[2] = {false, false};
  bool shut[2] = {false, false};  // the other side told of eof[d]
  // Only a mark: Loop erases the link at the end of the round, because its list of owners still
  // points to it until then.
  bool closed = false;

  ~Link() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};

StallProxy::StallProxy(int target_port) : target_port_(target_port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 128) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("stall proxy: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since Loop uses listener_ and wake_ from its first round.
  thread_ = std::thread([this] { Loop(); });
}

StallProxy::~StallProxy() {
  // The flag is set before the wake-up, so the loop sees it when poll returns. Links and
  // descriptors are released only after the join, as the thread uses them until it ends.
  stop_ = true;
  Wake();
  thread_.join();
  links_.clear();
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

// With target port 5432 and own port 40001, "...@host:5432/app" becomes "...@host:40001/app". The
// slash belongs to the pattern so that port 543 does not match inside 5432; a dsn without a
// database part is therefore refused.
std::string StallProxy::Through(const std::string& dsn) const {
  std::string from = ":" + std::to_string(target_port_) + "/";
  std::size_t at = dsn.find(from);
  if (at == std::string::npos) throw std::runtime_error("stall proxy: no port to replace in dsn");
  return dsn.substr(0, at) + ":" + std::to_string(port_) + "/" + dsn.substr(at + from.size());
}

// Stops further reading from the sending side; bytes already in pending are still delivered. New
// bytes stay in the socket's receive buffer, and once that is full TCP holds the sender back. The
// wake-up makes a waiting poll start again without that side.
void StallProxy::Stall(Direction direction) {
  stalled_[static_cast<int>(direction)] = true;
  Wake();
}

void StallProxy::Resume() {
  stalled_[0] = false;
  stalled_[1] = false;
  // Needed because a stalled side may be absent from the current poll, so its waiting bytes cannot
  // end it.
  Wake();
}

// Adds the bytes unread in the sending side's socket to those read but not passed on: 100 queued
// and 20 pending give 120. The lock keeps Loop from changing or erasing links meanwhile.
std::size_t StallProxy::Held(Direction direction) const {
  int d = static_cast<int>(direction);
  std::lock_guard lock(mu_);
  std::size_t held = 0;
  for (const auto& link : links_) {
    int queued = 0;
    if (!link->closed && ioctl(link->fds[d], FIONREAD, &queued) == 0 && queued > 0)
      held += static_cast<std::size_t>(queued);
    held += link->pending[d].size();
  }
  return held;
}

void StallProxy::Wake() const {
  char c = 0;
  // A full pipe makes the write fail, which may be ignored: the bytes already in it will wake the
  // loop.
  [[maybe_unused]] ssize_t n = write(wake_[1], &c, 1);
}

// Each round builds the poll list from the links' state, waits without the lock so that Held is
// not blocked, then moves bytes and drops finished links under it. Only this thread adds or erases
// links while it runs, which keeps the pointers in owners valid between the locked sections.
void StallProxy::Loop() {
  std::vector<pollfd> fds;
  std::vector<Link*> owners;  // the link of each pollfd past the first two
  while (!stop_) {
    fds.clear();
    owners.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    {
      std::lock_guard lock(mu_);
      for (auto& link : links_) {
        short events[2] = {0, 0};
        for (int d = 0; d < 2; ++d) {
          int to = 1 - d;
          // Direction d reads from fds[d] and writes to fds[1 - d]. While bytes are pending it
          // waits only for the receiver to become writable, so each direction buffers at most one
          // read of 16384 bytes.
          if (!link->pending[d].empty()) {
            events[to] |= POLLOUT;
          } else if (!link->eof[d] && !stalled_[d]) {
            events[d] |= POLLIN;
          }
        }
        for (int side = 0; side < 2; ++side) {
          // A side with nothing to wait for is left out: a hung-up socket
          // would otherwise wake the loop at once while its reading is
          // stalled.
          fds.push_back({events[side] != 0 ? link->fds[side] : -1, events[side], 0});
          owners.push_back(link.get());
        }
      }
    }
    // There is no timeout, so a change made by another thread takes effect promptly only through
    // Wake(). After EINTR revents are zero, and the round passes without doing anything.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      char buf[64];
      // Empties the pipe, so several wake-ups cost one round; the non-blocking read ends the loop.
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      for (int client;
           (client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(target_port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A loopback connect is answered at once, or refused.
        if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          close(upstream);
          close(client);
          continue;
        }
        // Only now non-blocking: the connect had to wait for its result, but reads and sends in
        // the loop must not hold up the other links.
        fcntl(upstream, F_SETFL, fcntl(upstream, F_GETFL) | O_NONBLOCK);
        auto link = std::make_unique<Link>();
        link->fds[0] = client;
        link->fds[1] = upstream;
        std::lock_guard lock(mu_);
        links_.push_back(std::move(link));
        ++accepted_;
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Link& link = *owners[i - 2];
      // Every link takes two entries, left-out sides included, as poll skips a negative
      // descriptor. Entry 5 is owners[3], side 1: the server's socket of the second link.
      int side = static_cast<int>((i - 2) % 2);
      std::lock_guard lock(mu_);
      if (link.closed) continue;
      if ((fds[i].revents & POLLIN) != 0 || (fds[i].revents & (POLLHUP | POLLERR)) != 0) {
        // Tested again because a stall may have been set since the list was built, and because
        // poll reports hang-ups and errors even on a side that waits only to write.
        if (!stalled_[side] && link.pending[side].empty() && !link.eof[side]) {
          char buf[16384];
          ssize_t n = read(link.fds[side], buf, sizeof buf);
          if (n > 0) {
            link.pending[side].append(buf, static_cast<std::size_t>(n));
          } else if (n == 0) {
            link.eof[side] = true;
          } else if (errno != EAGAIN && errno != EINTR) {
            link.closed = true;
          }
        } else if ((fds[i].revents & POLLERR) != 0) {
          // No read is allowed now that could collect the error, and poll would report it again at
          // once in every round.
          link.closed = true;
        }
      }
      if ((fds[i].revents & POLLOUT) != 0) {
        int from = 1 - side;
        auto& out = link.pending[from];
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test binary. After a partial send the rest stays in pending for the next
        // POLLOUT.
        ssize_t n = send(link.fds[side], out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0) {
          out.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          link.closed = true;
        }
      }
    }
    // Half-closes passed on once their side's bytes are through; links
    // done both ways, or failed, closed.
    std::lock_guard lock(mu_);
    for (auto& link : links_) {
      for (int d = 0; d < 2; ++d) {
        if (link->eof[d] && link->pending[d].empty() && !link->shut[d]) {
          // Ends only this direction, so the answer can still flow back. Done before pending is
          // empty, it would cut off the remaining bytes.
          shutdown(link->fds[1 - d], SHUT_WR);
          link->shut[d] = true;
        }
      }
      if (link->eof[0] && link->eof[1] && link->pending[0].empty() && link->pending[1].empty())
        link->closed = true;
    }
    // Comes after the last use of owners in the round; ~Link closes both sockets.
    std::erase_if(links_, [](const auto& link) { return link->closed; });
  }
}

}  // namespace testkit
