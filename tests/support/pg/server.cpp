/*
 * Runs a throwaway PostgreSQL cluster in a fresh directory under /tmp. The constructor runs
 * initdb, writes the access rules, settings and, with TLS, certificates, starts postgres, and then
 * creates roles, database and schema through psql as the superuser over the Unix socket. The
 * server and its tools go through StartProcess, which drops the PG variables and sends output to
 * log files whose tail ends up in the exceptions. The order matters: the settings must be there
 * before Start, psql needs the port that Start picks, and the server must be down before its
 * directory is removed.
 */
#include "tests/support/pg/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/free_port.hpp"

extern char** environ;

namespace testkit {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The server's programs, with a trailing "/": where pg_config says when the
// server is there (libpq-dev's pg_config may name /usr/bin, which has none of
// them), else the newest major version installed. Looked up once.
const std::string& BinDir() {
  static const std::string kDir = [] {
    auto has_server = [](const fs::path& bin) {
      return ::access((bin / "postgres").c_str(), X_OK) == 0;
    };
    if (FILE* p = ::popen("pg_config --bindir 2>/dev/null", "r")) {
      char line[4096] = {};
      bool read = std::fgets(line, sizeof line, p) != nullptr;
      ::pclose(p);
      std::string bin = read ? line : "";
      if (!bin.empty() && bin.back() == '\n') bin.pop_back();
      if (!bin.empty() && has_server(bin)) return bin + "/";
    }
    fs::path newest;
    double newest_version = -1;
    std::error_code ec;
    // With the error code, a missing directory gives an empty range instead of an exception.
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
      // Compared as numbers, 10 is newer than 9.6, which text order would get wrong; a name that
      // is no number counts as 0.
      double version = std::strtod(entry.path().filename().c_str(), nullptr);
      if (version > newest_version && has_server(entry.path() / "bin")) {
        newest = entry.path() / "bin";
        newest_version = version;
      }
    }
    // An exception leaves kDir uninitialised, so the next call searches again.
    if (newest.empty()) throw std::runtime_error("testkit: no PostgreSQL server installed");
    return newest.string() + "/";
  }();
  return kDir;
}
constexpr const char* kSuperuser = "postgres";

// The account the server runs as: postgres refuses to run as root.
struct RunAs {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

RunAs ServerAccount() {
  RunAs who;
  // Without root the server runs under the caller's own account and nothing is switched.
  if (geteuid() != 0) return who;
  passwd* pw = getpwnam("postgres");
  if (pw == nullptr) throw std::runtime_error("testkit: no \"postgres\" account to run the server");
  who.drop = true;
  who.uid = pw->pw_uid;
  who.gid = pw->pw_gid;
  return who;
}

// The environment without the PostgreSQL client's variables, which tests
// set on purpose and which must not steer the fixture's own tools.
std::vector<std::string> CleanEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PG", 2) != 0) out.emplace_back(*e);
  }
  return out;
}

// Callers fill this by position, so the order of the fields matters.
struct Spawn {
  std::vector<std::string> argv;
  RunAs as;
  std::string log_path;  // stdout and stderr appended here, unless captured
  bool capture = false;
  bool die_with_parent = false;
};

struct Child {
  pid_t pid = -1;
  // Belongs to the caller; ReadAll closes it. Stays -1 without capture.
  int out = -1;  // read end of captured stdout
};

Child StartProcess(const Spawn& s) {
  // These arrays point into s.argv and env_strings, which have to live until execve. They are
  // built before the fork because another thread may hold the allocator's lock at that moment, and
  // the child would then hang on its first allocation.
  std::vector<char*> argv;
  for (const auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = CleanEnvironment();
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Opened before the change of account, so the child can log even where its new account could not
  // open the file.
  int log = open(s.log_path.empty() ? "/dev/null" : s.log_path.c_str(),
                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) throw std::runtime_error("testkit: cannot open " + s.log_path);
  int pipefd[2] = {-1, -1};
  if (s.capture && pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("testkit: pipe failed");
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("testkit: fork failed");
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // The copies made by dup2 lose close-on-exec, so descriptors 0 to 2 survive execve while the
    // originals close.
    dup2(s.capture ? pipefd[1] : log, 1);
    dup2(log, 2);
    if (s.as.drop) {
      // Groups go first: after setuid the process no longer has the right to change them.
      if (setgroups(1, &s.as.gid) != 0 || setgid(s.as.gid) != 0 || setuid(s.as.uid) != 0)
        _exit(126);
    }
    // Set after the change of account, which clears it: a test binary that
    // dies must not leave a server behind.
    if (s.die_with_parent) {
      // The kernel ties this signal to the thread that forked, not to the whole process, so the
      // thread that starts the server has to outlive it.
      prctl(PR_SET_PDEATHSIG, SIGQUIT);
      // If the parent died before prctl took effect no signal would come; a changed parent pid
      // shows that.
      if (getppid() != parent) _exit(125);
    }
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. Statuses 125, 126
    // and 127 tell a lost parent, a failed change of account and a failed execve apart.
    _exit(127);
  }
  close(log);
  Child child{pid, -1};
  if (s.capture) {
    // While the parent held the write end open, ReadAll would never see the end of the output.
    close(pipefd[1]);
    child.out = pipefd[0];
  }
  return child;
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell: exit status 3 gives 3, death by signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return out;
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

void Run(const Spawn& s, const std::string& what) {
  Child c = StartProcess(s);
  if (int status = Wait(c.pid); status != 0) {
    throw std::runtime_error("testkit: " + what + " failed with status " + std::to_string(status) +
                             ":\n" + Tail(s.log_path));
  }
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("testkit: cannot write " + path);
}

void Own(const std::string& path, const RunAs& as, mode_t mode) {
  if (as.drop && chown(path.c_str(), as.uid, as.gid) != 0) {
    throw std::runtime_error("testkit: cannot chown " + path);
  }
  chmod(path.c_str(), mode);
}

std::string Quote(const std::string& s) {  // a SQL string literal
  std::string out = "'";
  for (char c : s) {
    // Doubles each single quote, so it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

void OpenSSL(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  // With the program put in front, args[1] is the subcommand, such as req, which names the step in
  // the error. openssl runs as the caller, so its files belong to the caller until Own hands them
  // over.
  Run({args, {}, dir + "/openssl.log"}, "openssl " + args[1]);
}

bool IsAddress(const std::string& host) {
  // Only the verdict counts; the buffer is large enough for either address family.
  in6_addr buf;
  return inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

}  // namespace

std::string MakeCA(const std::string& dir, const std::string& name) {
  std::string key = dir + "/" + name + ".key", crt = dir + "/" + name + ".crt";
  // -nodes leaves the key unencrypted, so that nothing asks for a passphrase.
  OpenSSL(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", key, "-out", crt, "-days", "3", "-subj", "/CN=" + name});
  return crt;
}

PgServer::PgServer(Options options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/testkit-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("testkit: mkdtemp failed");
  dir_ = tmpl;
  // The destructor does not run for a constructor that throws, so the server and directory are
  // cleaned up here.
  try {
    InitCluster();
    Start();
    CreateRolesAndSchema();
  } catch (...) {
    Stop();
    fs::remove_all(dir_);
    throw;
  }
}

PgServer::~PgServer() {
  Stop();
  std::error_code ignored;
  // The error code keeps remove_all from throwing out of the destructor.
  fs::remove_all(dir_, ignored);
}

void PgServer::InitCluster() {
  RunAs as = ServerAccount();
  // initdb creates the data directory as the server's account, which must own the parent first.
  Own(dir_, as, 0700);
  Run({{BinDir() + "initdb", "-D", dir_ + "/data", "-U", kSuperuser, "-A", "trust", "-E", "UTF8",
        "--locale=C", "--no-sync", "--no-instructions"},
       as,
       dir_ + "/initdb.log"},
      "initdb");

  // Replaces the rules initdb wrote. The superuser gets a line for the socket only, so it cannot
  // log in over TCP, while each other role is held to its own method on both.
  std::string hba = "local all " + std::string(kSuperuser) + " trust\n";
  std::vector<Role> roles = options_.extra_roles;
  roles.insert(roles.begin(), options_.app);
  for (const Role& r : roles) {
    hba += "local all " + r.name + " " + r.auth + "\n";
    hba += "host all " + r.name + " 127.0.0.1/32 " + r.auth + "\n";
    hba += "host all " + r.name + " ::1/128 " + r.auth + "\n";
  }
  WriteFile(dir_ + "/data/pg_hba.conf", hba);

  // The socket lives in the cluster's own directory, so servers side by side do not clash.
  // Durability is off because the data is thrown away with the cluster.
  std::string conf =
      "listen_addresses = '127.0.0.1'\n"
      "unix_socket_directories = '" +
      dir_ +
      "'\n"
      "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
      "max_connections = " +
      std::to_string(options_.max_connections) +
      "\nsuperuser_reserved_connections = 3\nshared_buffers = 16MB\n"
      "log_min_messages = warning\nlog_connections = off\n";
  // TLS needs at least one entry in cert_hosts, as the first becomes the common name.
  if (options_.tls) {
    MakeCA(dir_, "ca");
    std::string san;
    for (const auto& h : options_.cert_hosts) {
      san +=
          (san.empty() ? "subjectAltName=" : ",") + std::string(IsAddress(h) ? "IP:" : "DNS:") + h;
    }
    WriteFile(dir_ + "/server.ext", san + "\n");
    OpenSSL(dir_, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", dir_ + "/server.key", "-out", dir_ + "/server.csr", "-subj",
                   "/CN=" + options_.cert_hosts.front()});
    OpenSSL(dir_, {"x509", "-req", "-in", dir_ + "/server.csr", "-CA", dir_ + "/ca.crt", "-CAkey",
                   dir_ + "/ca.key", "-CAcreateserial", "-out", dir_ + "/server.crt", "-days", "3",
                   "-extfile", dir_ + "/server.ext"});
    // postgres refuses a private key that its group or others can access when the key belongs to
    // the server's account.
    Own(dir_ + "/server.key", as, 0600);
    Own(dir_ + "/server.crt", as, 0644);
    chmod((dir_ + "/ca.crt").c_str(), 0644);
    conf += "ssl = on\nssl_cert_file = '" + dir_ + "/server.crt'\nssl_key_file = '" + dir_ +
            "/server.key'\n";
  }
  // Appended, because the last setting of a name wins over those initdb wrote above it.
  std::ofstream(dir_ + "/data/postgresql.conf", std::ios::app) << conf;
  Own(dir_ + "/data/pg_hba.conf", as, 0600);
}

void PgServer::Start() {
  if (pid_ > 0) return;
  RunAs as = ServerAccount();
  for (int attempt = 0;; ++attempt) {
    // port_ is 0 until a first start succeeds; after that a restart reuses it, so connection
    // strings given out earlier stay valid.
    int port = port_ != 0 ? port_ : testkit::FreePort();
    Child c =
        StartProcess({{BinDir() + "postgres", "-D", dir_ + "/data", "-p", std::to_string(port)},
                      as,
                      dir_ + "/server.log",
                      false,
                      true});
    std::string port_text = std::to_string(port);
    const char* keys[] = {"host", "port", "user", "dbname", "connect_timeout", nullptr};
    // The host is the socket directory, so the ping reaches this server and not another that took
    // the same TCP port.
    const char* values[] = {dir_.c_str(), port_text.c_str(), kSuperuser, "postgres", "2", nullptr};
    auto give_up = std::chrono::steady_clock::now() + 60s;
    bool exited = false;
    while (PQpingParams(keys, values, 0) != PQPING_OK) {
      int status;
      // Notices a server that gave up within one round instead of after 60 seconds, and reaps it,
      // so no Wait follows.
      if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
        exited = true;
        break;
      }
      if (std::chrono::steady_clock::now() > give_up) {
        kill(c.pid, SIGQUIT);
        Wait(c.pid);
        throw std::runtime_error("testkit: server did not start:\n" + Tail(dir_ + "/server.log"));
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!exited) {
      // Set only once the server accepts connections; on the other ways out the child has been
      // reaped already.
      pid_ = c.pid;
      port_ = port;
      return;
    }
    // Most likely the port was taken meanwhile: a restart keeps its port, a
    // first start tries another.
    if (port_ != 0 || attempt >= 5) {
      throw std::runtime_error("testkit: server exited:\n" + Tail(dir_ + "/server.log"));
    }
  }
}

void PgServer::Stop() {
  if (pid_ <= 0) return;
  // SIGINT cuts off open sessions, where SIGTERM would wait for the clients to leave.
  kill(pid_, SIGINT);  // fast shutdown
  Wait(pid_);
  pid_ = -1;
}

std::string PgServer::Dsn() const {
  const Role& app = options_.app;
  // Name and password go in without percent-encoding, so they must not hold characters with a
  // meaning in a URL, such as @ or /.
  return "postgres://" + app.name + ":" + app.password + "@" + Host() + ":" +
         std::to_string(port_) + "/" + options_.database +
         "?sslmode=" + (options_.tls ? "require" : "disable");
}

std::string PgServer::Psql(const std::string& sql, const std::string& database) const {
  // The flags skip the user's psqlrc and leave bare values: SELECT 1 prints 1 and a newline,
  // returned as 1. An empty database means the application's own.
  Child c = StartProcess({{BinDir() + "psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h",
                           dir_, "-p", std::to_string(port_), "-U", kSuperuser, "-d",
                           database.empty() ? options_.database : database, "-c", sql},
                          {},
                          dir_ + "/psql.log",
                          true});
  // Read before waiting: psql would block on a full pipe and never exit.
  std::string out = ReadAll(c.out);
  if (int status = Wait(c.pid); status != 0) {
    throw std::runtime_error("testkit: psql failed (" + std::to_string(status) + ") on: " + sql +
                             "\n" + Tail(dir_ + "/psql.log"));
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void PgServer::CreateRolesAndSchema() {
  std::vector<Role> roles = options_.extra_roles;
  roles.insert(roles.begin(), options_.app);
  for (const Role& r : roles) {
    // The password is hashed as the role is created, so the setting has to be in the same session.
    // SCRAM login does not work with an md5 hash.
    std::string encryption = r.auth == "md5" ? "md5" : "scram-sha-256";
    Psql("SET password_encryption = '" + encryption + "'; CREATE ROLE \"" + r.name +
             "\" LOGIN PASSWORD " + Quote(r.password),
         "postgres");
  }
  // A call of its own, since CREATE DATABASE cannot run in a transaction and psql sends the
  // statements of one -c together. It connects to postgres because the new database does not exist
  // yet.
  Psql("CREATE DATABASE \"" + options_.database + "\" OWNER \"" + options_.app.name + "\"",
       "postgres");
  if (!options_.apply_schema) return;
  // psql runs -c and -f in turn in one session, so the role set first holds for the whole file and
  // the application's role owns what the schema creates.
  Child c = StartProcess({{BinDir() + "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", dir_, "-p",
                           std::to_string(port_), "-U", kSuperuser, "-d", options_.database, "-c",
                           "SET ROLE \"" + options_.app.name + "\"", "-f", PGTEST_SCHEMA_FILE},
                          {},
                          dir_ + "/psql.log"});
  if (Wait(c.pid) != 0) {
    throw std::runtime_error("testkit: applying the schema failed:\n" + Tail(dir_ + "/psql.log"));
  }
}

}  // namespace testkit
