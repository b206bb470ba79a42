/*
 * Copies the user tables of an Access database into a new table store, doing the reading in a
 * forked child so that a damaged file can crash, hang or exhaust memory without taking the calling
 * process with it. The child limits its own address space and processor time, fills a temporary
 * file beside the target, and sends a tagged report through a pipe. Meanwhile the parent drains
 * that pipe and a second one carrying stderr, enforces a deadline and reaps the child. It then
 * turns each kind of failure into an IoError, or renames the temporary file over the target. The
 * date helpers do the calendar arithmetic for converting Access day numbers to text.
 */
#include "gis/mdb_import.h"

#include <fcntl.h>
#include <mdbtools.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string_view>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/error.h"
#include "common/memory.h"
#include "common/numbers.h"
#include "gis/table_store.h"

namespace fs = std::filesystem;

namespace fallowmere {

namespace {

// Long memo fields must fit the bound buffer whole.
constexpr std::size_t kBindSize = 1 << 20;
// The same layout accessDateText writes, so dates the library formats itself look like the ones
// converted here.
constexpr const char* kDateFormat = "%Y-%m-%d %H:%M:%S";

struct MdbCloser {
  void operator()(MdbHandle* h) const { mdb_close(h); }
};
struct TableCloser {
  void operator()(MdbTableDef* t) const { mdb_free_tabledef(t); }
};

// Money and numeric columns become doubles, so digits beyond a double's precision are lost. Types
// not listed, memo fields among them, are stored as text.
FieldType columnType(int mdbType) {
  switch (mdbType) {
    case MDB_BOOL:
    case MDB_BYTE:
    case MDB_INT:
    case MDB_LONGINT:
    case MDB_COMPLEX: return FieldType::Integer;
    case MDB_MONEY:
    case MDB_FLOAT:
    case MDB_DOUBLE:
    case MDB_NUMERIC: return FieldType::Double;
    case MDB_DATETIME: return FieldType::Date;
    case MDB_OLE:
    case MDB_BINARY: return FieldType::Blob;
    default: return FieldType::Text;
  }
}

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before. For 1899-12-30 the year stays 1899, era is 4, yoe 299, doy 304 and doe 109511,
  // giving 584388 + 109511 - 719468 = -25569.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; yoe then
  // stays within 0 to 399.
  long long era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of daysFromCivil, working through the same 400-year eras of 146097 days and years
// that start in March.
void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gathered so far, so that dividing by 365 cannot run into the next year
  // at the end of a leap year.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 9 is December and 10 is January, which is why the last line
  // adds the year back for January and February.
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// The dates Access holds: 100-01-01 to 9999-12-31, as days from 1899-12-30.
constexpr double kFirstAccessDay = -657434, kLastAccessDay = 2958465;

}  // namespace

// An Access date: days since 1899-12-30, the fraction the time of day (of
// its absolute value for dates before then). Converted here rather than by
// the library, whose conversion gives no date outside 1900 to about 4637.
// Anything outside Access's own range comes from a damaged file, and would
// overflow the conversion.
std::string accessDateText(double value, const std::string& where) {
  // Truncates toward zero, because the fraction counts forward from midnight even for negative
  // values: -1.25 is day -1 with 0.25 of a day, so 1899-12-29 06:00:00.
  double whole = std::trunc(value);
  // NaN compares false with both bounds, so it needs the separate finite test. The bounds are
  // tested on the whole day, which lets any time on the last day through.
  if (!std::isfinite(value) || whole < kFirstAccessDay || whole > kLastAccessDay)
    throw IoError("The date value " + formatGeneral(value, 17) + (where.empty() ? std::string() : " in " + where) +
                  " is out of range (Access dates run from 100-01-01 to 9999-12-31); the database may be damaged");
  long long seconds = std::llround(std::fabs(value - whole) * 86400.0);
  long long days = static_cast<long long>(whole);
  if (seconds >= 86400) {
    seconds -= 86400;
    days += value < 0 ? -1 : 1;
  }
  long long y;
  unsigned m, d;
  civilFromDays(daysFromCivil(1899, 12, 30) + days, y, m, d);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", y, m, d, seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return buf;
}

namespace {

// Turns one column of the row just fetched into a field value. It must run before the next fetch,
// since dates and OLE data are taken from the library's current position and not from the bound
// text.
FieldValue convert(MdbHandle* mdb, MdbColumn* col, FieldType type, const char* bound, int length,
                   const std::string& where) {
  // A length of zero or less becomes a null field, so empty text is stored as null too.
  if (length <= 0 && col->col_type != MDB_OLE) return std::monostate{};
  switch (type) {
    case FieldType::Integer: {
      char* end = nullptr;
      long long v = std::strtoll(bound, &end, 10);
      // strtoll leaves end at the start only when it found no digits; text after a valid number is
      // ignored.
      if (end == bound) throw IoError("Cannot read the whole number '" + std::string(bound) + "' in " + where);
      return v;
    }
    case FieldType::Double: {
      char* end = nullptr;
      double v = std::strtod(bound, &end);
      if (end == bound) throw IoError("Cannot read the number '" + std::string(bound) + "' in " + where);
      return v;
    }
    case FieldType::Blob: {
      if (col->col_type == MDB_OLE) {
        if (length <= 0) return std::monostate{};
        std::size_t size = 0;
        // The library hands over an allocated block, which is copied into the Blob and then freed
        // here.
        void* data = mdb_ole_read_full(mdb, col, &size);
        if (!data) return std::monostate{};
        auto* p = static_cast<unsigned char*>(data);
        Blob b{std::vector<unsigned char>(p, p + size)};
        std::free(data);
        return b;
      }
      auto* p = reinterpret_cast<const unsigned char*>(bound);
      return Blob{std::vector<unsigned char>(p, p + length)};
    }
    case FieldType::Date:
      // An eight-byte value is the raw double, read straight from the page buffer to bypass the
      // library's own date conversion. Any other length falls back to the text the library
      // produced.
      if (col->cur_value_len == 8) {
        // Offsets come from the file, so they are checked before the read: on a page of 4096
        // bytes, 4088 is the last start accepted.
        if (col->cur_value_start < 0 || static_cast<ssize_t>(col->cur_value_start) + 8 > mdb->fmt->pg_size)
          throw IoError("The date in " + where + " lies outside its page; the database is damaged");
        return accessDateText(mdb_get_double(mdb->pg_buf, col->cur_value_start), where);
      }
      return std::string(bound, static_cast<std::size_t>(length));
    default: return std::string(bound, static_cast<std::size_t>(length));
  }
}

ImportedTable importTable(MdbHandle* mdb, MdbCatalogEntry* entry, TableStore& store) {
  std::unique_ptr<MdbTableDef, TableCloser> table(mdb_read_table(entry));
  std::string name = entry->object_name;
  if (!table) throw IoError("Cannot read the table " + name);
  // A damaged file gives no column list, or one shorter than the count.
  if (!mdb_read_columns(table.get()) || !table->columns)
    throw IoError("Cannot read the columns of the table " + name + "; the database is damaged");
  // g_ptr_array_index does no bounds check, so a short list would make the loops below read past
  // its end.
  if (table->columns->len < table->num_cols)
    throw IoError("The table " + name + " lists fewer columns than it counts; the database is damaged");
  mdb_rewind_table(table.get());

  std::size_t n = table->num_cols;
  std::vector<FieldDef> defs;
  std::vector<std::string> names;
  std::vector<FieldType> types;
  std::vector<std::unique_ptr<char[]>> buffers;
  // Sized once and never grown, because the library keeps a pointer to each element. The text
  // buffers are separate heap blocks, so their addresses survive the growth of the vector that
  // owns them.
  std::vector<int> lengths(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    auto* col = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, i));
    FieldType t = columnType(col->col_type);
    // The column size is in bytes, and only Jet 3 stores one byte per character: a size of 100
    // means 100 characters there and 50 in later formats. Zero means no declared width.
    int width = (t == FieldType::Text && col->col_type == MDB_TEXT) ? col->col_size / (IS_JET3(mdb) ? 1 : 2) : 0;
    defs.push_back({col->name, t, width, 0});
    names.push_back(col->name);
    types.push_back(t);
    // Each column takes a full 1 MiB, which counts against the child's memory limit: 200 columns
    // use 200 MiB before the first row is read.
    buffers.emplace_back(new char[kBindSize]());
    // The library numbers columns from 1, while the arrays here start at 0.
    if (mdb_bind_column(table.get(), static_cast<int>(i) + 1, buffers.back().get(), &lengths[i]) < 0)
      throw IoError("Cannot read the column " + std::string(col->name) + " of the table " + name);
  }
  if (defs.empty()) throw IoError("The table " + name + " has no columns");
  store.defineTable(name, defs);

  std::vector<std::vector<FieldValue>> rows;
  ImportedTable result{name, n, 0};
  // Rows go to the store in batches, which bounds the memory they hold. A table of 25,000 rows is
  // written as 10,000, 10,000 and 5,000, the last by the call after the loop.
  auto flush = [&] {
    store.appendRows(name, names, rows);
    result.rows += static_cast<long long>(rows.size());
    rows.clear();
  };
  while (mdb_fetch_row(table.get())) {
    std::vector<FieldValue> row;
    row.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto* col = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, i));
      row.push_back(convert(mdb, col, types[i], buffers[i].get(), lengths[i], "column " + names[i] + " of " + name));
    }
    rows.push_back(std::move(row));
    if (rows.size() >= 10000) flush();
  }
  flush();
  return result;
}

}  // namespace

namespace {

// The import proper, in the child: every user table into partPath.
std::vector<ImportedTable> importInto(const std::string& mdbPath, const std::string& partPath) {
  std::unique_ptr<MdbHandle, MdbCloser> mdb(mdb_open(mdbPath.c_str(), MDB_NOFLAGS));
  if (!mdb) throw IoError("Cannot open the Access database " + mdbPath);
  // Must equal the size of the buffers importTable allocates, since the library takes it as the
  // room it may write into.
  mdb_set_bind_size(mdb.get(), kBindSize);
  mdb_set_date_fmt(mdb.get(), kDateFormat);
  mdb_set_shortdate_fmt(mdb.get(), kDateFormat);
  if (!mdb_read_catalog(mdb.get(), MDB_TABLE) || !mdb->catalog)
    throw IoError("Cannot read the table list of " + mdbPath);
  std::vector<ImportedTable> imported;
  // Destroyed when this function returns or throws, so the store is gone before the child reports
  // and leaves through _exit, which would run no destructors.
  TableStore store = TableStore::create(partPath);
  // Stays within both the count and the array's real length, in case the two disagree.
  for (unsigned i = 0; i < mdb->num_catalog && i < mdb->catalog->len; ++i) {
    auto* entry = static_cast<MdbCatalogEntry*>(g_ptr_array_index(mdb->catalog, i));
    if (!entry || entry->object_type != MDB_TABLE || !mdb_is_user_table(entry)) continue;
    imported.push_back(importTable(mdb.get(), entry, store));
  }
  return imported;
}

// What the child reports through its pipe: 'O' and the tables, or 'E' and
// the message.
void putU64(std::string& out, std::uint64_t v) {
  // Least significant byte first: 258 is written as 2, 1 and six zero bytes. getU64 reads the same
  // order.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Takes eight bytes off the front of the view, or returns false and leaves both arguments as they
// were when fewer remain.
bool getU64(std::string_view& in, std::uint64_t& v) {
  if (in.size() < 8) return false;
  v = 0;
  // The cast to unsigned char stops bytes of 0x80 and above from being sign-extended over the
  // higher bytes.
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(8);
  return true;
}

// Continues after partial writes and interruptions, since a long report goes through the pipe in
// pieces as the parent drains it. Other errors end it silently, as the child has no other channel
// to report on.
void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// An instrumented build reports a failed allocation with a stack trace,
// which itself needs memory: without room for it the report deadlocks.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kSanitizerHeadroom = std::uint64_t{512} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test for __has_feature is nested because a preprocessor without it could not parse the call
// in a combined condition.
constexpr std::uint64_t kSanitizerHeadroom = std::uint64_t{512} << 20;
#else
constexpr std::uint64_t kSanitizerHeadroom = 0;
#endif
#else
constexpr std::uint64_t kSanitizerHeadroom = 0;
#endif

// The first number in statm is the total mapped size in pages. If it cannot be read the result is
// 0, and the limit in runChild then leaves no room for existing mappings.
std::uint64_t currentAddressSpace() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long long pages = 0;
  if (f) {
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

[[noreturn]] void runChild(int fd, const std::string& mdbPath, const std::string& partPath, std::uint64_t memory,
                           std::uint64_t cpuSeconds) {
  // Limits on top of what the process already maps (a host's libraries, a
  // sanitizer's shadow): past them the reader fails or is killed, alone.
  rlimit as{};
  // RLIMIT_AS covers the whole address space, including what fork inherited, so the allowance is
  // added to it: a host mapping 2 GiB with 512 MiB allowed gives a limit of 2.5 GiB.
  as.rlim_cur = as.rlim_max = currentAddressSpace() + memory + kSanitizerHeadroom;
  ::setrlimit(RLIMIT_AS, &as);
  rlimit cpu{};
  // The soft limit raises SIGXCPU, which the parent recognises and words as a processor time
  // error; the hard limit kills the child five seconds later if it is still running.
  cpu.rlim_cur = cpuSeconds;
  cpu.rlim_max = cpuSeconds + 5;
  ::setrlimit(RLIMIT_CPU, &cpu);
  std::string out;
  try {
    auto tables = importInto(mdbPath, partPath);
    out = "O";
    for (const auto& t : tables) {
      putU64(out, t.name.size());
      out += t.name;
      putU64(out, t.columns);
      putU64(out, static_cast<std::uint64_t>(t.rows));
    }
  } catch (const std::bad_alloc&) {
    // A third tag, with no message after it: memory ran out, and the parent words the error
    // itself. This handler must precede the next one, because bad_alloc derives from
    // std::exception.
    out = "M";
  } catch (const std::exception& e) {
    out = std::string("E") + e.what();
  }
  writeAll(fd, out);
  ::close(fd);
  ::_exit(0);  // no exit handlers: they belong to the parent (a desktop host's included)
}

}  // namespace

// Allows 64 times the file size but at least 512 MiB: 4 MiB gets 512 MiB, 100 MiB gets 6400 MiB.
// The available memory caps this last, so the result can fall below the floor.
std::uint64_t mdbImportMemoryLimit(std::uintmax_t fileSize) {
  const std::uint64_t floor = std::uint64_t{512} << 20;
  std::uint64_t limit = std::max(floor, saturatingProduct(fileSize, 64));
  if (auto available = availableMemory()) limit = std::min(limit, *available);
  return limit;
}

// Returns the imported tables with their column and row counts. Failures reported by the child
// arrive here as IoError, after the temporary file has been removed.
std::vector<ImportedTable> importMdb(const std::string& mdbPath, const std::string& sqlitePath, bool replace) {
  std::error_code ec;
  if (!fs::is_regular_file(mdbPath, ec)) throw IoError("The Access database " + mdbPath + " does not exist");
  if (!replace && fs::exists(sqlitePath, ec)) throw IoError("Cannot import into " + sqlitePath + ": the file exists");
  const std::uintmax_t size = fs::file_size(mdbPath, ec);
  const std::uint64_t memory = mdbImportMemoryLimit(ec ? 0 : size);
  // CPU time: a minute, and ten seconds more per megabyte; the wall clock
  // gets twice that.
  const std::uint64_t cpuSeconds = 60 + (ec ? 0 : size) / (100 * 1024);
  // For a 10 MiB file the processor limit is 60 + 102 = 162 seconds and the deadline 334 seconds
  // away. The deadline also catches a child that waits without using processor time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2 * cpuSeconds + 10);

  // Lies in the target's directory so that the final rename stays on one file system; the process
  // id keeps imports by different processes apart.
  const std::string partPath = sqlitePath + ".part" + std::to_string(::getpid());
  fs::remove(partPath, ec);
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove(partPath, ignored);
    fs::remove(partPath + "-journal", ignored);
  };

  // One pipe for the report, one for what the library prints: its messages
  // become part of ours instead of raw lines on the terminal.
  int fds[2], errFds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw IoError("Cannot import " + mdbPath + ": " + std::strerror(errno));
  if (::pipe2(errFds, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw IoError("Cannot import " + mdbPath + ": " + std::strerror(errno));
  }
  const pid_t child = ::fork();
  if (child < 0) {
    const std::string why = std::strerror(errno);
    for (int fd : {fds[0], fds[1], errFds[0], errFds[1]}) ::close(fd);
    throw IoError("Cannot import " + mdbPath + ": cannot start the reader (" + why + ")");
  }
  if (child == 0) {
    ::close(fds[0]);
    ::close(errFds[0]);
    ::dup2(errFds[1], STDERR_FILENO);
    // Does not return, so the child never reaches the parent's code below.
    runChild(fds[1], mdbPath, partPath, memory, cpuSeconds);
  }
  ::close(fds[1]);
  ::close(errFds[1]);

  // Read the report while the child runs (it may not fit the pipe), up to
  // the deadline.
  std::string report, said;
  bool timedOut = false;
  bool reportOpen = true, errOpen = true;
  // Runs until both pipes report end of file. That can only happen because the parent closed its
  // own copies of the write ends above.
  while (reportOpen || errOpen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // poll ignores a negative descriptor, so a pipe that has ended drops out while the other is
    // still read.
    pollfd p[2] = {{reportOpen ? fds[0] : -1, POLLIN, 0}, {errOpen ? errFds[0] : -1, POLLIN, 0}};
    // Waiting a second at most keeps the value within int and has the deadline looked at
    // regularly.
    const int ready = ::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      // A hang-up also leads to a read, which first returns whatever is left in the pipe and then
      // 0, the sign to stop.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(p[k].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (k == 0 ? reportOpen : errOpen) = false;
        continue;
      }
      std::string& into = k == 0 ? report : said;
      // The library's messages are kept to their last few kilobytes.
      into.append(buf, static_cast<std::size_t>(n));
      // Trimming to 4096 bytes only once 8192 are exceeded avoids shifting the string on every
      // read.
      if (k == 1 && said.size() > 8192) said.erase(0, said.size() - 4096);
    }
  }
  ::close(fds[0]);
  ::close(errFds[0]);
  if (timedOut) ::kill(child, SIGKILL);
  int status = 0;
  // Reaps the child on every path, killed or not, so no zombie stays behind in a long-lived host.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  const std::string cannot = "Cannot import the Access database " + mdbPath + ": ";
  // The library's last line, when it said something.
  std::string lastLine;
  {
    std::size_t end = said.find_last_not_of("\r\n \t");
    if (end != std::string::npos) {
      // Searches back from the last visible character: in "a\nfoo\n" that is index 4, the line
      // break before it is at 1, and the piece taken is "foo".
      std::size_t begin = said.find_last_of('\n', end);
      lastLine = said.substr(begin == std::string::npos ? 0 : begin + 1, end + 1 - (begin == std::string::npos ? 0 : begin + 1));
    }
  }
  const std::string libraryNote = lastLine.empty() ? "" : " (the reader said: " + lastLine + ")";
  // Tested before the exit status, because the SIGKILL sent above would otherwise be reported as a
  // failure of the reader.
  if (timedOut) {
    cleanup();
    throw IoError(cannot + "reading it took longer than " + std::to_string(2 * cpuSeconds + 10) +
                  " seconds; the file may be damaged" + libraryNote);
  }
  // An empty report counts as a failure even with exit status 0, and this also makes report[0]
  // below valid.
  if (WIFSIGNALED(status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.empty()) {
    cleanup();
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (sig == SIGXCPU)
      throw IoError(cannot + "reading it took more than " + std::to_string(cpuSeconds) +
                    " seconds of processor time; the file may be damaged" + libraryNote);
    throw IoError(cannot + "the reader of the file failed (" +
                  (sig ? std::string("signal ") + std::to_string(sig) : "exit " + std::to_string(WEXITSTATUS(status))) +
                  " within a limit of " + formatBytes(memory) + " of memory); the file may be damaged" + libraryNote);
  }
  if (report[0] == 'M') {
    cleanup();
    throw IoError(cannot + "reading it needs more than " + formatBytes(memory) +
                  " of memory; the file may be damaged" + libraryNote);
  }
  if (report[0] == 'E') {
    cleanup();
    std::string why = report.substr(1);
    // Puts the general prefix in front only when the child's message does not already name the
    // database.
    if (why.find(mdbPath) == std::string::npos) why = cannot + why;
    throw IoError(why + libraryNote);
  }
  std::vector<ImportedTable> imported;
  std::string_view in(report);
  in.remove_prefix(1);
  while (!in.empty()) {
    std::uint64_t len = 0, cols = 0, rows = 0;
    // The length is checked against what remains before it is used to cut out the name.
    if (!getU64(in, len) || in.size() < len) break;
    ImportedTable t;
    t.name = std::string(in.substr(0, len));
    in.remove_prefix(len);
    if (!getU64(in, cols) || !getU64(in, rows)) break;
    t.columns = cols;
    t.rows = static_cast<long long>(rows);
    imported.push_back(std::move(t));
  }
  // Only a whole import replaces what was there.
  fs::rename(partPath, sqlitePath, ec);
  // The previous target is still in place if the rename fails, so only the temporary file has to
  // go.
  if (ec) {
    cleanup();
    throw IoError(cannot + "cannot put the imported file in place as " + sqlitePath + ": " + ec.message());
  }
  return imported;
}

}  // namespace fallowmere
