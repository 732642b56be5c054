/*
 * Builds, caches and loads compiled modules, and supplies the stacks and deadlines their runs use.
 * NativeTier keeps one entry per module key under mutex_: find answers from memory or disk,
 * request marks an entry as compiling and posts compile to the blocking pool. compile translates
 * to C, runs the compiler in a build directory inside the cache, renames the results into place
 * and loads them through the same checks find relies on. Disk loads and compiles run with mutex_
 * released. DeadlineTicket and run_on_large_stack are independent of the tier.
 */
#include "wasm/native.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <thread>

// Runs switch stacks, which the address sanitizer does not follow well (see run_on_large_stack).
#if defined(__SANITIZE_ADDRESS__)
#define HALVENOR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVENOR_ADDRESS_SANITIZER 1
#endif
#endif

#include "platform/offload.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "platform/sha256.h"
#include "wasm/native_api.h"
#include "wasm/wasi.h"

namespace halvenor::wasm {

namespace fs = std::filesystem;

namespace {

// Bumped whenever the C around wasm2c's output or the calling convention changes.
constexpr const char* kAbi = "halvenor-aot-3";
// Hashed into the compiler identity and not passed to the compiler: run_compiler spells out its
// own list. Change both together, or objects built with the old flags keep matching.
constexpr const char* kCompileFlags = "-O2 -shared -fPIC -fvisibility=hidden -w";

// Closes its descriptor at scope end. Setting fd to -1 hands ownership on; copying is off because
// two owners would close one descriptor twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// The whole file, if it is a regular file of ours that nobody else may read or write.
std::optional<std::string> read_private_file(const fs::path& path, int* fd_out = nullptr) {
    // O_NOFOLLOW fails the open when the last path component is a symbolic link. The checks below
    // go through the descriptor, so they concern the very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Fd guard(fd);
    struct stat st {};
    // 077 covers the group and other bits: mode 0600 passes, while 0640 leaves 040 and is refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::nullopt;
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        // pread leaves the descriptor's offset at zero for a caller that takes it over. A return
        // of 0 means the file is shorter than fstat said; partial contents are never returned.
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    if (fd_out) {
        *fd_out = fd;
        // The caller owns the descriptor from here on, so the guard must not close it.
        guard.fd = -1;
    }
    return bytes;
}

// O_EXCL makes an existing path a failure. write may take fewer bytes than asked, hence the loop,
// and success also needs the fsync. A partial file can stay behind on failure; compile removes it
// with its build directory.
bool write_private_file(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    Fd guard(fd);
    std::size_t put = 0;
    while (put < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
        if (n <= 0) return false;
        put += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0;
}

// The cache directory, made 0700 and checked to be ours.
bool ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    // EEXIST is fine, since the directory may be from an earlier run. What exists is judged by
    // lstat, which does not follow a link, so a link in its place is refused.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

// Each line must end in a newline: text after the last one is dropped. An empty text gives no
// lines.
std::vector<std::string> split_lines(const char* text) {
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    return out;
}

}  // namespace

// ---- loaded objects ----

NativeModule::~NativeModule() {
    // The api_ pointers lead into this object, so a run must hold its shared_ptr until its last
    // call through them.
    if (handle_) ::dlclose(handle_);
}

// The pointer stays valid as long as this module, since exports_ does not change after load.
const engine::CompiledExport* NativeModule::find_export(const std::string& name) const {
    for (const auto& e : exports_)
        if (e.name == name) return &e;
    return nullptr;
}

// The digest is compared before dlopen, because opening an object can already run its code.
// Identity and imports can be checked only once the entry points are bound. why must not be null:
// the failing paths write to it.
std::unique_ptr<NativeModule> NativeModule::load(const fs::path& object, const std::string& identity,
                                                 std::string* why) {
    fs::path digest_path = object;
    digest_path.replace_extension(".sha256");
    const auto digest = read_private_file(digest_path);
    int fd = -1;
    const auto bytes = read_private_file(object, &fd);
    if (!digest || !bytes) {
        // No guard owns the descriptor yet, so an object that was read but lacks its digest is
        // closed here.
        if (fd >= 0) ::close(fd);
        *why = "missing or not private";
        return nullptr;
    }
    Fd guard(fd);
    if (platform::sha256_hex(*bytes) != *digest) {
        *why = "digest mismatch";
        return nullptr;
    }
    // By its own path: the loader tells objects apart by name, so a descriptor path (reused
    // between objects) would hand back an object loaded before. The directory is ours alone.
    void* handle = ::dlopen(object.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = ::dlerror();
        *why = e ? e : "dlopen failed";
        return nullptr;
    }
    std::unique_ptr<NativeModule> m(new NativeModule());
    // Handed over at once, so that each early return below closes the object through the
    // destructor.
    m->handle_ = handle;
    m->api_ = std::make_unique<Api>();
    if (!m->api_->bind(handle)) {
        *why = "missing entry points";
        return nullptr;
    }
    if (identity != m->api_->identity()) {
        *why = "built for another module or compiler";
        return nullptr;
    }
    const auto host = wasi_imports();
    for (const auto& line : split_lines(m->api_->import_names())) {
        const auto tab = line.find('\t');
        // A line is the module name, a tab and the field name. Without a tab the whole line is the
        // module and the field is empty.
        const std::string module = line.substr(0, tab), field = tab == std::string::npos ? "" : line.substr(tab + 1);
        const engine::HostImport* match = nullptr;
        for (const auto& h : host)
            if (module == h.module && field == h.name) match = &h;
        if (!match) {
            *why = "unknown import " + module + "::" + field;
            return nullptr;
        }
        // Position matters: the object names an import by index, and native_host_call looks that
        // index up in imports_.
        m->imports_.push_back(match);
    }
    std::uint32_t index = 0;
    for (const auto& line : split_lines(m->api_->export_names())) {
        const auto tab = line.find('\t');
        engine::CompiledExport e;
        e.name = line.substr(0, tab);
        // The letter after the tab is the result's kind. "run", tab, "i" gives 'i'; a '-', an
        // empty tail or a missing tab gives 0, meaning no result.
        e.result = tab == std::string::npos || tab + 1 >= line.size() || line[tab + 1] == '-' ? 0 : line[tab + 1];
        // The line's position is the number Api::call takes to pick the export.
        e.index = index++;
        m->exports_.push_back(std::move(e));
    }
    return m;
}

// ---- the tier ----

NativeTier::NativeTier(NativeOptions options) : options_(std::move(options)) {}

// Posted compiles hold a plain pointer to this tier, so it must outlive them.
NativeTier::~NativeTier() { wait_idle(); }

void NativeTier::wait_idle() {
    std::unique_lock lock(mutex_);
    // in_flight_ rises in request, not when the job starts, so a compile still queued in the pool
    // is waited for too.
    idle_.wait(lock, [&] { return in_flight_ == 0; });
}

// Compiling entries stay: dropping one would lose its flag and let a second compile of the same
// key start. Failed entries go, so those modules may be tried again.
void NativeTier::clear() {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();)
        it = it->second.compiling ? std::next(it) : entries_.erase(it);
}

const std::string& NativeTier::identity() {
    // Under mutex_.
    if (identity_) return *identity_;
    // Stored empty first, so that a failed lookup is remembered and the compiler is not searched
    // for again.
    identity_ = std::string();
    std::string program = options_.compiler;
    if (program.find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        auto found = platform::find_in_path(program, path ? path : "/usr/bin:/bin");
        if (!found) return *identity_;
        program = *found;
    }
    std::error_code ec;
    const fs::path real = fs::canonical(program, ec);
    struct stat st {};
    if (ec || ::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return *identity_;
    // The path as found is what gets run; the resolved file only feeds the fingerprint below.
    compiler_path_ = program;
    // Size and modification time stand for the compiler's contents. Replacing the compiler
    // normally changes the identity, and with it the object names, so older objects are no longer
    // looked up.
    const std::string seed = std::string(kAbi) + "\n" + engine::engine_version() + "\n" + kCompileFlags + "\n" +
                             real.string() + "\n" + std::to_string(st.st_size) + "\n" +
                             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    identity_ = platform::sha256_hex(seed).substr(0, 16);
    return *identity_;
}

fs::path NativeTier::object_path(const std::string& key) {
    std::lock_guard lock(mutex_);
    return options_.cache_dir / (key + "-" + identity() + ".so");
}

// Must be called without mutex_, which it takes itself for the identity. Reading, hashing and
// opening the object then happen unlocked.
std::shared_ptr<const NativeModule> NativeTier::load_from_disk(const std::string& key) {
    std::string id;
    {
        std::lock_guard lock(mutex_);
        id = identity();
    }
    if (id.empty()) return nullptr;
    const fs::path object = options_.cache_dir / (key + "-" + id + ".so");
    std::error_code ec;
    if (!fs::exists(object, ec)) return nullptr;
    std::string why;
    auto m = NativeModule::load(object, key + "-" + id, &why);
    if (!m) {
        // Damaged or foreign: never loaded, rebuilt.
        fs::remove(object, ec);
        fs::path digest = object;
        fs::remove(digest.replace_extension(".sha256"), ec);
        return nullptr;
    }
    return std::shared_ptr<const NativeModule>(std::move(m));
}

std::shared_ptr<const NativeModule> NativeTier::find(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        // A failed or compiling entry answers with its module, normally null, and spares the disk.
        // The caller then interprets.
        if (it != entries_.end() && (it->second.module || it->second.failed || it->second.compiling))
            return it->second.module;
        if (identity().empty()) return nullptr;  // no compiler: interpreted
    }
    auto loaded = load_from_disk(key);
    if (!loaded) return nullptr;
    std::lock_guard lock(mutex_);
    auto& entry = entries_[key];
    // Two runs may load the same object at once. The first one stored wins and both return it.
    if (!entry.module) entry.module = loaded;
    return entry.module;
}

void NativeTier::request(const std::string& key, const std::shared_ptr<const engine::CompiledModule>& module) {
    {
        std::lock_guard lock(mutex_);
        if (identity().empty()) return;
        auto& entry = entries_[key];
        // One compile per key: a finished, running or failed one makes this call do nothing.
        if (entry.module || entry.compiling || entry.failed) return;
        entry.compiling = true;
        ++in_flight_;
    }
    boost::asio::post(platform::blocking_pool(), [this, key, module]() mutable { compile(std::move(key), module); });
}

namespace {

// Runs the compiler under limits; the error text on failure.
std::optional<std::string> run_compiler(const std::string& compiler, const fs::path& dir,
                                        const NativeOptions& options) {
    platform::SpawnSpec spec;
    const auto prlimit = platform::find_in_path("prlimit", "/usr/bin:/bin");
    if (!prlimit) return std::string("prlimit not found");
    spec.program = *prlimit;
    const auto cpu = std::to_string(std::max<std::int64_t>(options.compile_timeout.count(), 1));
    // prlimit sets the limits and then runs the compiler, so they hold from the compiler's first
    // instruction. "--" ends prlimit's own options.
    spec.args = {"--as=" + std::to_string(options.compile_memory_bytes), "--cpu=" + cpu, "--core=0", "--",
                 compiler};
    // The file names are relative because the child's working directory is the build directory.
    for (const char* flag : {"-O2", "-shared", "-fPIC", "-fvisibility=hidden", "-w", "-o", "module.so", "module.c"})
        spec.args.push_back(flag);
    spec.cwd = dir;
    const char* path = std::getenv("PATH");
    spec.env = {{"PATH", path ? path : "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    auto child = platform::spawn(spec);
    if (!child) return child.error();
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + options.compile_timeout;
    bool out_open = true, err_open = true, exited = false;
    // Waits for both pipes to close and for the process to exit, since either can come first.
    while (out_open || err_open || !exited) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            platform::kill_group(child->pid);
            break;
        }
        // poll ignores negative descriptors, so a closed pipe or an exited child drops out of the
        // wait.
        pollfd fds[3] = {{out_open ? child->stdout_fd : -1, POLLIN, 0},
                         {err_open ? child->stderr_fd : -1, POLLIN, 0},
                         {exited ? -1 : child->pidfd, POLLIN, 0}};
        if (::poll(fds, 3, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) < 0 && errno != EINTR)
            break;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                // Reading goes on after the text is full, or the child could block on a full pipe.
                // The last append may overshoot: 16383 bytes plus a 4096-byte read gives 20479.
                if (output.size() < 16384) output.append(buf, static_cast<std::size_t>(n));
            } else {
                (i == 0 ? out_open : err_open) = false;
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & POLLIN)) exited = true;
    }
    std::optional<int> status;
    // Up to 500 tries 2 ms apart, about a second. A child that cannot be reaped at the first try
    // has its group killed.
    for (int i = 0; i < 500 && !status; ++i) {
        auto r = platform::try_reap(child->pid);
        if (!r) break;
        status = *r;
        if (!status) {
            if (i == 0) platform::kill_group(child->pid);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ::close(child->stdout_fd);
    ::close(child->stderr_fd);
    ::close(child->pidfd);
    if (!exited) return std::string("compiler timed out");
    if (!status || *status != 0) return "compiler failed: " + output;
    return std::nullopt;
}

// A process killed while it compiled leaves its build directory behind. One older than any
// compile may take is nobody's: a live compile is bounded by its time-out.
void remove_stale_builds(const fs::path& cache_dir, std::chrono::seconds compile_timeout) {
    // With the default time-out of 60 s the cutoff lies 2 * 60 + 60 = 180 s back.
    const auto cutoff = fs::file_time_type::clock::now() - 2 * compile_timeout - std::chrono::minutes(1);
    std::error_code ec;
    for (fs::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("build-", 0) != 0 || name.size() != 12) continue;  // mkdtemp's "build-XXXXXX"
        // An error code per entry, so that one unreadable entry does not end the walk, which stops
        // on ec.
        std::error_code entry_ec;
        // is_directory follows links, so a link to a directory needs its own test.
        if (!it->is_directory(entry_ec) || it->is_symlink(entry_ec)) continue;
        const auto written = fs::last_write_time(it->path(), entry_ec);
        if (!entry_ec && written < cutoff) fs::remove_all(it->path(), entry_ec);
    }
}

}  // namespace

// Runs on the pool. The steps sit in a lambda so that their early returns still reach the
// bookkeeping at the end; without it the entry would stay compiling and wait_idle would never
// return.
void NativeTier::compile(std::string key, std::shared_ptr<const engine::CompiledModule> module) {
    std::shared_ptr<const NativeModule> loaded;
    std::string id, compiler;
    {
        std::lock_guard lock(mutex_);
        id = identity();
        compiler = compiler_path_;
    }
    [&] {
        if (id.empty() || !ensure_private_dir(options_.cache_dir)) return;
        std::call_once(swept_, [this] { remove_stale_builds(options_.cache_dir, options_.compile_timeout); });
        const std::string identity_text = key + "-" + id;
        auto c = engine::translate_to_c(*module, identity_text);
        if (c.c_source.empty()) return;  // stays interpreted
        // Inside the cache directory, so the renames below stay on one file system and replace
        // their target in one step.
        std::string tmpl = (options_.cache_dir / "build-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return;
        const fs::path dir = tmpl;
        std::error_code ec;
        // run_compiler returns an error text, so an empty optional is success.
        if (write_private_file(dir / "module.c", c.c_source) && !run_compiler(compiler, dir, options_)) {
            const fs::path built = dir / "module.so";
            const fs::path object = options_.cache_dir / (identity_text + ".so");
            fs::path digest_path = object;
            digest_path.replace_extension(".sha256");
            std::ifstream in(built, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The compiler creates its output with the umask's mode, often readable by others, and
            // read_private_file would refuse that. The chmod comes before the rename so the object
            // appears with its final mode.
            if (!bytes.empty() && ::chmod(built.c_str(), 0600) == 0 &&
                write_private_file(dir / "module.sha256", platform::sha256_hex(bytes))) {
                fs::rename(built, object, ec);
                if (!ec) fs::rename(dir / "module.sha256", digest_path, ec);
                if (!ec) {
                    compiles_.fetch_add(1);
                    // Goes through the full load, so an object that does not bind or names an
                    // unknown import counts as a failed compile.
                    loaded = load_from_disk(key);
                }
            }
        }
        fs::remove_all(dir, ec);
    }();
    std::lock_guard lock(mutex_);
    auto& entry = entries_[key];
    entry.compiling = false;
    // A find that began before the request may have stored a module meanwhile; then a failed build
    // does not mark the entry.
    if (loaded) entry.module = loaded;
    else if (!entry.module) entry.failed = true;
    --in_flight_;
    // Notified under the lock: a waiter, possibly the destructor, cannot return and destroy idle_
    // during this call.
    idle_.notify_all();
}

// ---- deadlines ----

namespace {

// One thread serves all deadlines. by_time_ orders them and by_id_ finds one for disarm; both
// change together under mutex_, and a multimap iterator stays valid until its own entry is erased.
class Watchdog {
  public:
    static Watchdog& get() {
        static Watchdog w;
        return w;
    }

    std::uint64_t arm(std::chrono::steady_clock::time_point deadline, volatile std::uint32_t* flag) {
        std::lock_guard lock(mutex_);
        // Started at the first arm, so a process without compiled runs has no such thread.
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
        const std::uint64_t id = ++next_;
        by_id_[id] = by_time_.emplace(deadline, Armed{id, flag});
        wake_.notify_one();
        return id;
    }

    // Once this returns the flag is not written again, because loop writes it under the same
    // mutex. The flag's memory may then be freed.
    void disarm(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto it = by_id_.find(id);
        // Already fired: loop removed the entry when it raised the flag.
        if (it == by_id_.end()) return;
        by_time_.erase(it->second);
        by_id_.erase(it);
    }

    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

  private:
    struct Armed {
        std::uint64_t id;
        volatile std::uint32_t* flag;
    };
    using Map = std::multimap<std::chrono::steady_clock::time_point, Armed>;

    void loop() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (by_time_.empty()) {
                wake_.wait(lock);
                continue;
            }
            // Copied, since disarm may erase the entry during the wait. Each wake starts over, as
            // an earlier deadline may have been armed or the first one withdrawn.
            const auto first = by_time_.begin()->first;
            if (std::chrono::steady_clock::now() < first) {
                wake_.wait_until(lock, first);
                continue;
            }
            while (!by_time_.empty() && by_time_.begin()->first <= std::chrono::steady_clock::now()) {
                auto it = by_time_.begin();
                // Relaxed is enough: the flag publishes no other data.
                __atomic_store_n(it->second.flag, 1u, __ATOMIC_RELAXED);
                by_id_.erase(it->second.id);
                by_time_.erase(it);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    Map by_time_;
    std::map<std::uint64_t, Map::iterator> by_id_;
    std::uint64_t next_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

DeadlineTicket::DeadlineTicket(std::chrono::steady_clock::time_point deadline, volatile std::uint32_t* flag)
    : id_(Watchdog::get().arm(deadline, flag)) {}

DeadlineTicket::~DeadlineTicket() { Watchdog::get().disarm(id_); }

// ---- stacks ----

#ifdef HALVENOR_ADDRESS_SANITIZER

// Under the address sanitizer a run takes a thread of that stack size instead: the sanitizer warns
// on standard error at the first stack switch of a process, which would change what the program
// prints, and its leak check does not follow switched stacks.
bool run_on_large_stack(std::size_t stack_bytes, void (*fn)(void*), void* arg) {
    struct Job {
        void (*fn)(void*);
        void* arg;
        std::exception_ptr error;
    } job{fn, arg, nullptr};
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    // glibc keeps the thread's own TLS at the top of its stack: room for it beside the run's.
    const bool sized = ::pthread_attr_setstacksize(&attr, stack_bytes + (8u << 20)) == 0;
    pthread_t thread;
    const bool started = sized && ::pthread_create(
                                      &thread, &attr,
                                      [](void* p) -> void* {
                                          auto* j = static_cast<Job*>(p);
                                          try {
                                              j->fn(j->arg);
                                          } catch (...) {
                                              // An exception must not leave a thread function,
                                              // which would end the process. It is kept here and
                                              // rethrown by the caller after the join.
                                              j->error = std::current_exception();
                                          }
                                          return nullptr;
                                      },
                                      &job) == 0;
    ::pthread_attr_destroy(&attr);
    if (!started) return false;
    ::pthread_join(thread, nullptr);
    if (job.error) std::rethrow_exception(job.error);
    return true;
}

#else

namespace {

struct StackJob {
    void (*fn)(void*);
    void* arg;
    ucontext_t caller;
    std::exception_ptr error;
};

thread_local StackJob* t_stack_job = nullptr;

// Takes its job from the thread-local because makecontext passes only int arguments. Exceptions
// stop here: this is the first frame on the new stack, with no caller to unwind into.
void stack_entry() {
    StackJob* job = t_stack_job;
    try {
        job->fn(job->arg);
    } catch (...) {
        job->error = std::current_exception();
    }
}  // back to job->caller through uc_link

// Switches to `context` until its function returns.
int run_context(StackJob& job, ucontext_t& context) {
    // Saved and restored so that a run started inside another run leaves the outer job in place.
    StackJob* const outer = t_stack_job;
    t_stack_job = &job;
    const int rc = ::swapcontext(&job.caller, &context);
    t_stack_job = outer;
    return rc;
}

}  // namespace

// On the calling thread, switched to a stack of its own: handing the run to another thread would
// wait on the scheduler, which under load costs more than a whole compiled run.
bool run_on_large_stack(std::size_t stack_bytes, void (*fn)(void*), void* arg) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages: with 4096-byte pages, 5000 becomes 8192. One more page is mapped
    // for the guard.
    const std::size_t room = (stack_bytes + page - 1) / page * page;
    void* base = ::mmap(nullptr, room + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return false;
    // Declared before anything else can fail, so each later return or throw unmaps the stack.
    struct Unmap {
        void* base;
        std::size_t size;
        ~Unmap() { ::munmap(base, size); }
    } unmap{base, room + page};
    if (::mprotect(base, page, PROT_NONE) != 0) return false;  // a guard below the stack

    StackJob job{fn, arg, {}, nullptr};
    ucontext_t context;
    if (::getcontext(&context) != 0) return false;
    // ss_sp is the lowest usable address, just above the guard page; makecontext works out the
    // starting end itself.
    void* const bottom = static_cast<char*>(base) + page;
    context.uc_stack.ss_sp = bottom;
    context.uc_stack.ss_size = room;
    context.uc_link = &job.caller;
    ::makecontext(&context, stack_entry, 0);
    // Non-zero means the switch itself failed and fn did not run.
    if (run_context(job, context) != 0) return false;
    // Rethrown only here, back on the caller's stack, where its handlers can be found.
    if (job.error) std::rethrow_exception(job.error);
    return true;
}

#endif  // HALVENOR_ADDRESS_SANITIZER

}  // namespace halvenor::wasm
