// The parallel engine: the order pieces come back in, packing that is the
// same byte for byte whatever the number of workers, and an archive read
// ahead on several threads that a reader sees exactly as it sees it read
// plainly, damage included.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "package/archive.h"
#include "package/block_packer.h"
#include "package/implode.h"
#include "package/made_ahead.h"
#include "package/ordered_pool.h"
#include "package/read_ahead.h"
#include "tests/support/archive_builder.h"

namespace qinstall {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::ArchiveBuilder;

// Text with repeats, so that blocks compress, and some noise, so that a few
// are stored.
Bytes Sample(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes data;
  const std::string words[] = {"install ", "archive ", "remote ", "terminal ", "drive\r\n"};
  while (data.size() < size) {
    if (random() % 8 == 0) {
      for (int i = 0; i < 200; ++i) data.push_back(static_cast<std::uint8_t>(random()));
    } else {
      const std::string& word = words[random() % std::size(words)];
      data.insert(data.end(), word.begin(), word.end());
    }
  }
  data.resize(size);
  return data;
}

TEST(OrderedPool, HandsJobsBackInOrderAndRaisesAFailureWhereItIsTaken) {
  struct Job {
    int value = 0;
    int result = 0;
  };
  OrderedPool<Job> pool(4, 6, [](Job& job, unsigned) {
    // Later jobs finish first: the order must come from the pool.
    std::this_thread::sleep_for(std::chrono::microseconds((job.value % 7) * 50));
    if (job.value == 150) throw std::bad_alloc();
    job.result = job.value * 2;
  });
  std::thread producer([&pool] {
    for (int n = 0; n < 200; ++n) {
      Job* job = pool.Acquire();
      if (!job) return;  // the consumer gave up
      job->value = n;
      pool.Submit();
    }
    pool.Close();
  });
  int expected = 0;
  bool raised = false;
  try {
    while (Job* job = pool.Front(OrderedPool<Job>::Wait::kForNext)) {
      EXPECT_EQ(job->result, expected * 2);
      ++expected;
      pool.Pop();
    }
  } catch (const std::bad_alloc&) {
    raised = true;
    pool.Cancel();
  }
  producer.join();
  EXPECT_TRUE(raised);
  EXPECT_EQ(expected, 150);
}

// The archive a plain loop makes: header, blocks, end block per member.
Bytes PackPlainly(const std::vector<Bytes>& files, const PackOptions& options) {
  Bytes archive;
  for (std::size_t n = 0; n < files.size(); ++n) {
    MemberHeader header;
    header.name = "F" + std::to_string(n) + ".DAT";
    AppendMemberHeader(header, archive);
    for (std::size_t at = 0; at < files[n].size(); at += kBlockCapacity) {
      const std::size_t count = std::min<std::size_t>(kBlockCapacity, files[n].size() - at);
      AppendDataBlock(std::span(files[n]).subspan(at, count), options, archive);
    }
    AppendEndBlock(archive);
  }
  return archive;
}

// A maker that keeps what it was given; it refuses file `failAt` and throws
// at file `throwAt`. Its files count themselves.
class KeepingMaker final : public FileMaker {
 public:
  struct Kept final : MadeFile {
    explicit Kept(std::atomic<int>& alive) : alive(alive) { ++alive; }
    ~Kept() override { --alive; }
    ResultCode Write(std::span<const std::uint8_t>) override { return ResultCode::kOk; }
    ResultCode SetLastWrite(std::uint16_t, std::uint16_t) override { return ResultCode::kOk; }
    ResultCode SetAttribute(std::uint8_t) override { return ResultCode::kOk; }
    bool TakeName(HostNaming&&) override { return false; }
    ResultCode Commit(Durability) override { return ResultCode::kOk; }
    std::atomic<int>& alive;
    Bytes bytes;
    std::uint16_t date = 0;
  };

  ResultCode Make(std::span<const std::uint8_t> bytes, std::uint16_t date, std::uint16_t,
                  std::unique_ptr<MadeFile>& made) override {
    const int call = calls++;
    if (call == throwAt) throw std::bad_alloc();
    if (call == failAt) return ResultCode::kDiskFull;
    auto file = std::make_unique<Kept>(alive);
    file->bytes.assign(bytes.begin(), bytes.end());
    file->date = date;
    made = std::move(file);
    return ResultCode::kOk;
  }

  std::atomic<int> calls{0};
  std::atomic<int> alive{0};
  int failAt = -1;
  int throwAt = -1;
};

// The caller's side as the unpacking uses it: `count` files added, never
// more than the capacity ahead; what came back for each, in order.
std::vector<std::string> RunFilesAhead(KeepingMaker& maker, int count, std::size_t capacity) {
  std::vector<std::string> back;
  FilesMadeAhead<int> ahead(maker, capacity);
  const auto takeOldest = [&] {
    FilesMadeAhead<int>::File& file = *ahead.Oldest();
    const auto* kept = static_cast<const KeepingMaker::Kept*>(file.made.get());
    std::string seen = std::to_string(file.member) + (kept ? " made" : " not made");
    // Made or not, the caller still has the bytes it gave.
    const Bytes& bytes = kept ? kept->bytes : file.bytes;
    if (bytes != Sample(100 + file.member, file.member)) seen += " with other bytes";
    back.push_back(seen);
    ahead.Done();
  };
  for (int n = 0; n < count; ++n) {
    if (ahead.Full()) takeOldest();
    FilesMadeAhead<int>::File& next = ahead.Next();
    next.member = n;
    next.bytes = Sample(100 + n, n);
    next.date = static_cast<std::uint16_t>(n);
    ahead.Add();
  }
  while (ahead.Waiting() > 0) takeOldest();
  return back;
}

TEST(FilesMadeAhead, GivesEveryFileBackInOrderAndMakesNothingAfterAFailure) {
  for (const std::size_t capacity : {1u, 4u, 32u}) {
    SCOPED_TRACE(capacity);
    KeepingMaker maker;
    maker.failAt = 150;
    const std::vector<std::string> back = RunFilesAhead(maker, 300, capacity);
    ASSERT_EQ(back.size(), 300u);
    for (int n = 0; n < 300; ++n) {
      EXPECT_EQ(back[n], std::to_string(n) + (n < 150 ? " made" : " not made"));
    }
    EXPECT_EQ(maker.calls, 151);  // none after the refused one
    EXPECT_EQ(maker.alive, 0);    // every made file dropped once taken
  }
}

TEST(FilesMadeAhead, RaisesWhatTheMakingThrewWhereTheFileIsTaken) {
  KeepingMaker maker;
  maker.throwAt = 5;
  FilesMadeAhead<int> ahead(maker, 8);
  for (int n = 0; n < 8; ++n) {
    ahead.Next().member = n;
    ahead.Add();
  }
  for (int n = 0; n < 5; ++n) {
    ASSERT_NE(ahead.Oldest()->made, nullptr);
    ahead.Done();
  }
  EXPECT_THROW(ahead.Oldest(), std::bad_alloc);
}

TEST(FilesMadeAhead, DroppingItDropsTheFilesMadeAndNotTaken) {
  KeepingMaker maker;
  {
    FilesMadeAhead<int> ahead(maker, 16);
    for (int n = 0; n < 16; ++n) {
      ahead.Next().member = n;
      ahead.Add();
    }
    while (maker.calls < 16) std::this_thread::yield();
  }
  EXPECT_EQ(maker.alive, 0);
}

TEST(BlockPacker, WritesTheSameArchiveWhateverTheWorkers) {
  const std::vector<Bytes> files = {
      Sample(300000, 1), {}, Sample(65001, 2), Sample(1, 3), Sample(140000, 4)};
  for (const PackOptions& options :
       {PackOptions{},
        PackOptions{.literals = PackOptions::Literals::kBinary, .dictionarySize = 1024}}) {
    const Bytes expected = PackPlainly(files, options);
    for (const unsigned workers : {1u, 2u, 8u}) {
      SCOPED_TRACE(workers);
      Bytes archive;
      std::vector<std::uint64_t> memberEnds;
      BlockPacker packer(options, workers, [&archive](std::span<const std::uint8_t> bytes) {
        archive.insert(archive.end(), bytes.begin(), bytes.end());
        return true;
      });
      for (std::size_t n = 0; n < files.size(); ++n) {
        MemberHeader header;
        header.name = "F" + std::to_string(n) + ".DAT";
        Bytes headerBytes;
        AppendMemberHeader(header, headerBytes);
        ASSERT_TRUE(packer.Bytes(headerBytes));
        for (std::size_t at = 0; at < files[n].size(); at += kBlockCapacity) {
          const std::size_t count = std::min<std::size_t>(kBlockCapacity, files[n].size() - at);
          ASSERT_TRUE(packer.Block(std::span(files[n]).subspan(at, count)));
        }
        Bytes end;
        AppendEndBlock(end);
        ASSERT_TRUE(packer.Bytes(end));
        // Runs after the member's bytes went out, before the next member's.
        ASSERT_TRUE(packer.Then([&] {
          memberEnds.push_back(packer.Written());
          EXPECT_EQ(packer.Written(), archive.size());
        }));
      }
      ASSERT_TRUE(packer.Finish());
      EXPECT_TRUE(archive == expected);
      EXPECT_EQ(memberEnds.size(), files.size());
    }
  }
}

TEST(BlockPacker, AFailedWriteStopsThePacking) {
  const Bytes data = Sample(65001, 5);
  for (const unsigned workers : {1u, 3u}) {
    int writes = 0;
    BlockPacker packer(PackOptions{}, workers,
                       [&writes](std::span<const std::uint8_t>) { return ++writes < 2; });
    bool accepted = true;
    for (int n = 0; n < 20 && accepted; ++n) accepted = packer.Block(data);
    EXPECT_FALSE(packer.Finish());
    EXPECT_EQ(writes, 2) << "nothing is written after the failure";
  }
}

// --- Reading ahead -------------------------------------------------------------

// Hands out the bytes a few at a time, and can fail at a given offset.
class TrickleSource : public ByteSource {
 public:
  TrickleSource(const std::string& bytes, std::size_t failAt) : bytes_(bytes), failAt_(failAt) {}
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    const std::size_t end = std::min(bytes_.size(), failAt_);
    if (position_ == failAt_) failed_ = true;
    std::size_t count = std::min({buffer.size(), end - position_, 1 + position_ % 5000});
    std::memcpy(buffer.data(), bytes_.data() + position_, count);
    position_ += count;
    return count;
  }
  bool Failed() const override { return failed_; }

 private:
  std::string bytes_;
  std::size_t failAt_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

// Everything a reader reports of an archive, in the order it reports it.
std::string Trace(ByteSource& source, bool skipSecondMember) {
  Bytes input(kBlockCapacity);
  Bytes output(kBlockCapacity);
  ArchiveReader reader(source, input, output);
  std::string trace;
  MemberHeader header;
  for (int member = 0; reader.NextMember(header); ++member) {
    trace += "member " + std::string(header.name.View()) + "\n";
    if (skipSecondMember && member == 1) continue;  // passed over unread
    Block block;
    while (reader.NextBlock(block)) {
      trace += "  block " + std::to_string(block.kind) + " " + std::to_string(block.length) + " " +
               std::to_string(block.expanded) + " " +
               std::string(block.bytes.begin(), block.bytes.end()).substr(0, 64) + " " +
               std::to_string(std::hash<std::string_view>()(std::string_view(
                   reinterpret_cast<const char*>(block.bytes.data()), block.bytes.size()))) +
               "\n";
    }
    const Damage& d = reader.MemberDamage();
    trace += "  end " + std::to_string(reader.EndBlockSeen()) + " damage " +
             std::to_string(d.badBlock) + std::to_string(d.cutBlock) +
             std::to_string(d.overlongBlock) + std::to_string(d.unreadable) + "\n";
  }
  trace += "trailing " + std::to_string(reader.TrailingBytes()) + " failed " +
           std::to_string(source.Failed()) + "\n";
  return trace;
}

std::string Stream(const Bytes& data) {
  Bytes stream;
  Implode(data, {}, stream);
  return std::string(stream.begin(), stream.end());
}

TEST(ReadAheadSource, AReaderSeesTheArchiveAsItSeesItReadPlainly) {
  const Bytes big = Sample(65001, 7);
  const std::string bigStream = Stream(big);
  const std::string smallStream = Stream(Sample(3000, 8));
  const auto span = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::string broken = bigStream;
  broken[broken.size() / 2] ^= 0x5A;
  broken[broken.size() / 2 + 1] ^= 0xA5;

  const auto many = [&] {
    ArchiveBuilder archive;
    for (int n = 0; n < 12; ++n) {
      archive.Member("M" + std::to_string(n) + ".DAT");
      archive.Compressed(span(n % 3 ? bigStream : smallStream))
          .Stored("plain")
          .Compressed(span(smallStream));
      archive.End();
    }
    return archive;
  };
  const std::string sound = many().Bytes();
  // Small members travel to the workers in batches of several blocks: damage
  // inside a batch, a stored block between its blocks, a cut in its middle.
  std::vector<std::string> tiny;
  for (int n = 0; n < 50; ++n) tiny.push_back(Stream(Sample(40 + 97 * n, 20 + n)));
  std::string brokenTiny = tiny[23];
  brokenTiny[brokenTiny.size() / 2] ^= 0x5A;
  const auto small = [&](int count, const std::string* broken) {
    ArchiveBuilder archive;
    for (int n = 0; n < count; ++n) {
      archive.Member("S" + std::to_string(n) + ".TXT");
      archive.Compressed(span(n == 23 && broken ? *broken : tiny[n % tiny.size()]));
      if (n % 7 == 3) archive.Stored("between").Compressed(span(tiny[(n + 1) % tiny.size()]));
      archive.End();
    }
    return archive;
  };
  const std::string smallSound = small(120, nullptr).Bytes();
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t failAt = std::string::npos;
  };
  const Case cases[] = {
      {"sound", sound},
      {"a block that does not decode", many()
                                           .Member("BAD.DAT")
                                           .Compressed(span(broken))
                                           .End()
                                           .Member("AFTER.DAT")
                                           .Compressed(span(smallStream))
                                           .End()
                                           .Bytes()},
      {"cut inside a block", sound + many().Member("CUT.DAT").Bytes() +
                                 std::string("\xE8\x03\x01", 3) + bigStream.substr(0, 500)},
      {"cut at a block header", sound + std::string("\x10\x00", 2)},
      {"trailing bytes", sound + "ZZZZ"},
      {"an over-long block",
       many().Member("LONG.DAT").Block(65535, 1, bigStream).End().Member("LOST.DAT").End().Bytes()},
      {"an empty compressed block", ArchiveBuilder().Member("E.DAT").Block(0, 1).End().Bytes()},
      {"a read that fails", sound, sound.size() / 3},
      {"a read that fails at the end", sound, sound.size()},
      {"empty", ""},
      {"many small members", smallSound},
      {"a small block that does not decode", small(120, &brokenTiny).Bytes()},
      {"cut inside a batch", smallSound.substr(0, smallSound.size() / 2 + 5)},
      {"a read that fails inside a batch", smallSound, smallSound.size() / 2 + 7},
  };
  for (const Case& c : cases) {
    for (const bool skip : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (skip ? ", a member passed over" : ""));
      TrickleSource plain(c.bytes, c.failAt);
      const std::string expected = Trace(plain, skip);
      for (const unsigned workers : {1u, 2u, 5u}) {
        TrickleSource underlying(c.bytes, c.failAt);
        ReadAheadSource ahead(underlying, workers);
        EXPECT_EQ(Trace(ahead, skip), expected) << workers << " workers";
      }
    }
  }
}

TEST(ReadAheadSource, AReaderThatStopsEarlyLeavesNoThreadWaiting) {
  std::string archive;
  const std::string stream = Stream(Sample(65001, 9));
  ArchiveBuilder builder;
  for (int n = 0; n < 64; ++n) {
    builder.Member("M.DAT").Compressed(
        std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
    builder.End();
  }
  for (int stopAfter = 0; stopAfter < 4; ++stopAfter) {
    MemorySource memory(std::span(reinterpret_cast<const std::uint8_t*>(builder.Bytes().data()),
                                  builder.Bytes().size()));
    ReadAheadSource ahead(memory, 3);
    Bytes input(kBlockCapacity);
    Bytes output(kBlockCapacity);
    ArchiveReader reader(ahead, input, output);
    MemberHeader header;
    for (int n = 0; n < stopAfter && reader.NextMember(header); ++n) {
    }
  }  // each ReadAheadSource goes here with its threads
}

// The signals that end a run are left to the thread that does the file work:
// a handler that removes temporary files and ends the program never runs on
// a worker or on the walk ahead while that thread is between the two steps of
// a rename it holds them back for.
TEST(HelperThreads, LeaveTheEndingSignalsToTheThreadThatStartedThem) {
  // More than the walk may hold ahead of a reader that reads nothing: it
  // waits for room, and is still there to be looked at.
  ArchiveBuilder builder;
  for (int n = 0; n < 64; ++n) builder.StoredMember("M.DAT", std::string(65000, 'x'));
  MemorySource memory(std::span(reinterpret_cast<const std::uint8_t*>(builder.Bytes().data()),
                                builder.Bytes().size()));
  ReadAheadSource ahead(memory, 3);
  KeepingMaker maker;
  FilesMadeAhead<int> made(maker, 4);
  // The mask each thread blocks, from the kernel's account of it.
  const auto blocked = [](const std::filesystem::path& task) {
    std::ifstream status(task / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    }
    return ~0ull;
  };
  const unsigned long long ending =
      1ull << (SIGINT - 1) | 1ull << (SIGTERM - 1) | 1ull << (SIGHUP - 1);
  int helpers = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const bool main = task.path().filename() == std::to_string(getpid());
    SCOPED_TRACE(task.path().string());
    if (main) {
      EXPECT_EQ(blocked(task.path()) & ending, 0u) << "the starting thread holds nothing back";
    } else {
      EXPECT_EQ(blocked(task.path()) & ending, ending);
      ++helpers;
    }
  }
  EXPECT_GE(helpers, 5) << "three workers, the walk and the making thread";
}

// The threads that read ahead and expand run as batch work, so that waking
// them does not take the core of the thread that names the files; that
// thread keeps its own class.
TEST(HelperThreads, ReadAheadAsBatchWorkBesideAThreadLeftAsItWas) {
  // The policy, from the kernel's account of a thread (after the name,
  // which may hold spaces, field 41).
  const auto policy = [](const std::filesystem::path& task) {
    std::ifstream stat(task / "stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int n = 3; n <= 41 && rest >> field; ++n) {
    }
    return std::stoi(field);
  };
  const std::filesystem::path self = "/proc/self/task/" + std::to_string(getpid());
  const int before = policy(self);
  ArchiveBuilder builder;
  for (int n = 0; n < 64; ++n) builder.StoredMember("M.DAT", std::string(65000, 'x'));
  MemorySource memory(std::span(reinterpret_cast<const std::uint8_t*>(builder.Bytes().data()),
                                builder.Bytes().size()));
  ReadAheadSource ahead(memory, 3);
  // A helper sets its class first thing; give each a moment to start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int batch = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path() != self && policy(task.path()) == SCHED_BATCH) ++batch;
    }
    ASSERT_EQ(policy(self), before);
    if (batch == 4 || std::chrono::steady_clock::now() > deadline) {
      EXPECT_EQ(batch, 4) << "three workers and the walk";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace
}  // namespace qinstall
