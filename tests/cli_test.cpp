// The real binary: command line, files that cannot be read or written, and
// what it says and returns in each case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "driver/run.h"
#include "string_sink.h"
#include "test_util.h"

namespace natjoin::test {
namespace {

// Each relation is a header line and its tuples, sections split by blank lines; S holds two tuples
// with b = x, so R's tuple 1,x meets two of them and 2,y one, three rows in all.
const char kDatabase[] = "join(R, S)\n\nR(a, b)\n1,x\n2,y\n\nS(b, c)\nx,p\ny,q\nx,r\n";
// The database is echoed with the join line's spaces dropped, then a blank line and the result
// section: 1,x joins x,p and x,r, and 2,y joins y,q.
const char kOutput[] =
    "join(R,S)\n\nR(a, b)\n1,x\n2,y\n\nS(b, "
    "c)\nx,p\ny,q\nx,r\n\nresult(a,b,c)\n1,x,p\n1,x,r\n2,y,q\n";

// The exact texts the binary prints for each failure; run.output is compared against them byte for
// byte.
const char kWrongCount[] = "3 parametert adjon meg!\n";
const char kBadDatabase[] = "Hibas filenev.\n";
const char kBadOutput[] = "Az output file nem hozhato letre.\n";

TEST(Cli, WritesTheOutputFileAndSaysNothing) {
  TempDir dir;
  writeFile(dir.file("db.txt"), kDatabase);
  const RunResult run = runNatjoin({dir.file("db.txt"), dir.file("out.txt")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(readFile(dir.file("out.txt")), kOutput);
}

TEST(Cli, WrongArgumentCountTouchesNothing) {
  TempDir dir;
  writeFile(dir.file("db.txt"), kDatabase);
  writeFile(dir.file("out.txt"), "keep me");
  const std::vector<std::vector<std::string>> argumentLists = {
      {},
      {dir.file("db.txt")},
      {dir.file("db.txt"), dir.file("out.txt"), dir.file("third.txt")},
  };
  for (const auto& args : argumentLists) {
    const RunResult run = runNatjoin(args);
    EXPECT_EQ(run.status, 2) << args.size() << " arguments";
    EXPECT_EQ(run.output, kWrongCount);
    EXPECT_EQ(readFile(dir.file("out.txt")), "keep me");
    EXPECT_FALSE(std::filesystem::exists(dir.file("third.txt")));
  }
}

TEST(Cli, UnreadableDatabaseLeavesTheOutputAlone) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("folder"));
  writeFile(dir.file("existing.txt"), "keep me");
  // A missing file and a directory both fail to read, and in both cases a new output is not
  // created and an existing one keeps its text, so the database is read before the output is
  // opened.
  for (const std::string& database : {dir.file("missing.txt"), dir.file("folder")}) {
    RunResult run = runNatjoin({database, dir.file("new.txt")});
    EXPECT_EQ(run.status, 1) << database;
    EXPECT_EQ(run.output, kBadDatabase);
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.txt")));

    run = runNatjoin({database, dir.file("existing.txt")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, kBadDatabase);
    EXPECT_EQ(readFile(dir.file("existing.txt")), "keep me");
  }
}

TEST(Cli, OutputThatCannotBeCreatedFails) {
  TempDir dir;
  writeFile(dir.file("db.txt"), kDatabase);
  std::filesystem::create_directory(dir.file("folder"));
  // A path under folders that do not exist and an existing directory both cannot be opened for
  // writing.
  for (const std::string& output : {dir.file("no/such/folder/out.txt"), dir.file("folder")}) {
    const RunResult run = runNatjoin({dir.file("db.txt"), output});
    EXPECT_EQ(run.status, 1) << output;
    EXPECT_EQ(run.output, kBadOutput);
  }
  // The failed attempt must not remove or replace the directory.
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder")));
}

TEST(Cli, FullDiskIsAFailure) {
  TempDir dir;
  writeFile(dir.file("db.txt"), kDatabase);
  // /dev/full opens for writing but fails every write, so the failure shows only when writing, and
  // it is reported with the same message as an output that cannot be created.
  const RunResult run = runNatjoin({dir.file("db.txt"), "/dev/full"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, kBadOutput);
}

TEST(Cli, ReaderOfTheOutputGoingAwayIsAFailureNotASignal) {
  TempDir dir;
  // Far more output than a pipe holds, so writing goes on after the reader
  // has gone.
  std::string big = "join(R)\n\nR(a)\n";
  // 200000 lines of six bytes is about 1.2 MB, many times what a pipe buffers.
  for (int i = 0; i < 200000; ++i) big += "value\n";
  writeFile(dir.file("db.txt"), big);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader's open lets the binary's open of the FIFO return; it then reads at most 16 bytes
  // and closes, so every later write goes to a pipe with no reader, and signal 0 means the run was
  // not ended by it.
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char some[16];
    static_cast<void>(::read(fd, some, sizeof some));
    ::close(fd);
  });
  const RunResult run = runNatjoin({dir.file("db.txt"), fifo});
  reader.join();
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, kBadOutput);
}

TEST(Cli, ExistingLongerOutputIsTruncated) {
  TempDir dir;
  writeFile(dir.file("db.txt"), kDatabase);
  // 4096 bytes is longer than kOutput, so any '#' left past the new text would show the file was
  // not truncated.
  writeFile(dir.file("out.txt"), std::string(4096, '#'));
  const RunResult run = runNatjoin({dir.file("db.txt"), dir.file("out.txt")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(readFile(dir.file("out.txt")), kOutput);
}

TEST(Cli, SameFileForDatabaseAndOutput) {
  TempDir dir;
  writeFile(dir.file("db.txt"), kDatabase);
  // Getting kOutput back means the whole database was read before the same file was truncated for
  // the output.
  const RunResult run = runNatjoin({dir.file("db.txt"), dir.file("db.txt")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(readFile(dir.file("db.txt")), kOutput);
}

TEST(Cli, DatabaseFromStandardInput) {
  TempDir dir;
  // The database reaches the binary through its standard input, named by path.
  RunResult run = runNatjoin({"/dev/stdin", dir.file("out.txt")}, kDatabase);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(readFile(dir.file("out.txt")), kOutput);

  // Far larger than one read: the buffer must grow as the pipe delivers.
  std::string big = "join(R)\n\nR(a)\n";
  while (big.size() < (std::size_t{3} << 20)) big += "0123456789\n";
  // About 3 MiB, grown in 11-byte lines.
  run = runNatjoin({"/dev/stdin", dir.file("big.txt")}, big);
  EXPECT_EQ(run.status, 0);
  // The database is written in its echo form already.
  EXPECT_TRUE(readFile(dir.file("big.txt")).starts_with(big + "\nresult(a)\n"));
}

TEST(Cli, OnOneThreadTheEchoGoesFirstWithTheSameBytes) {
  // With a second thread the echo is written while the join is prepared;
  // on one it is written first, and a failed write ends the run there.
  const auto db = parse(kDatabase);
  ScopedEnv threadsVar("NATJOIN_THREADS", nullptr);
  for (const char* threads : {"1", "2"}) {
    threadsVar.set(threads);
    StringSink sink;
    {
      // A writer of default capacity into a sink that keeps everything: the sections must come out
      // as kOutput on one thread and on two.
      OutputWriter out(sink);
      EXPECT_TRUE(writeSections(out, db->joinList, db->relations));
    }
    EXPECT_EQ(sink.text(), kOutput) << threads << " threads";
    // A 4-byte buffer makes every few bytes go to this sink; writeSections must report failure and
    // at most 10 bytes may have reached it.
    StringSink full(10);
    {
      OutputWriter out(full, 4);
      EXPECT_FALSE(writeSections(out, db->joinList, db->relations));
    }
    EXPECT_LE(full.text().size(), 10u);
    StringSink cleared;
    {
      OutputWriter out(cleared);
      // The callback returning false makes writeSections fail with nothing written, on either
      // thread count.
      EXPECT_FALSE(writeSections(out, db->joinList, db->relations, [] { return false; }));
    }
    EXPECT_EQ(cleared.text(), "") << threads << " threads";
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reserves far more address space than any limit here.
TEST(Cli, RunningOutOfMemoryFailsAndLeavesTheOutputAlone) {
  TempDir dir;
  std::string big = "join(R)\n\nR(a)\n";
  std::string lines;
  while (lines.size() < (std::size_t{1} << 20)) lines += "0123456789abcdef\n";
  // Reserving 201 MiB up front lets big grow past 200 MiB without reallocating.
  big.reserve(std::size_t{201} << 20);
  while (big.size() < (std::size_t{200} << 20)) big += lines;
  writeFile(dir.file("db.txt"), big);
  writeFile(dir.file("out.txt"), "keep me");
  const RunResult run =
      runNatjoin({dir.file("db.txt"), dir.file("out.txt")}, {}, std::size_t{96} << 20);
  EXPECT_EQ(run.signal, 0);
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(readFile(dir.file("out.txt")), "keep me");
}

TEST(Cli, ThreadsTheSystemCannotGiveAreDoneWithout) {
  // 64 threads do not fit in 120 MB of address space with the join's own
  // memory: the run goes on with the threads it gets, or, where the memory
  // runs out, fails with the message. It never aborts.
  TempDir dir;
  std::string db = "join(R, S)\n\nR(k, x)\n";
  // k runs 0 to 199999 in R and is a multiple of 3 in S, so the join has 66667 rows, from k = 0 to
  // 199998.
  for (int at = 0; at < 200000; ++at)
    db += std::to_string(at) + "," + std::to_string(at % 7) + "\n";
  db += "\nS(k, y)\n";
  for (int at = 0; at < 200000; ++at) db += std::to_string(at * 3) + ",y\n";
  writeFile(dir.file("db.txt"), db);
  // A run without a limit writes the rows the limited run must match.
  ASSERT_EQ(runNatjoin({dir.file("db.txt"), dir.file("expected.txt")}).status, 0);
  const RunResult run = [&] {
    const ScopedEnv threads("NATJOIN_THREADS", "64");
    return runNatjoin({dir.file("db.txt"), dir.file("out.txt")}, {}, std::size_t{120} << 20);
  }();
  EXPECT_EQ(run.signal, 0);
  if (run.status == 0) {
    EXPECT_EQ(readFile(dir.file("out.txt")), readFile(dir.file("expected.txt")));
  } else {
    // The one failure allowed is running out of memory, with nothing printed.
    EXPECT_EQ(run.status, kExitOutOfMemory);
    EXPECT_EQ(run.output, "");
  }
}
#endif

}  // namespace
}  // namespace natjoin::test
