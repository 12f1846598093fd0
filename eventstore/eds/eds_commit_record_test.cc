/*
 * Checks the undo record first as text in memory, then as a file in a temporary directory. One
 * sample record feeds both parts. The file tests drive CommitRecords on the POSIX file system and
 * follow a record from placing through reading to removal, or to being set aside when its content
 * is refused.
 */
#include "eventstore/eds/eds_commit_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "common/testing/temp_dir.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// The payloads are picked to trip a parser that splits on lines or colons: "12:34" and "\n 3:x"
// inside a text, a text with no line end at its close, an empty text, a UID with spaces, and steps
// with several texts or none.
CommitUndoRecord sampleRecord() {
  using Kind = CommitUndoStep::Kind;
  CommitUndoRecord record;
  record.listUid = "0123abcd-list";
  record.steps = {
      {Kind::Created, "new-1", {}, {"BEGIN:VTODO\r\nUID:new-1\r\nSUMMARY:A 12:34 line\r\nEND:VTODO\r\n"}, {}},
      {Kind::Created, "series", {}, {"BEGIN:VTODO\r\nUID:series\r\nEND:VTODO\r\n", "BEGIN:VTODO\r\nRECURRENCE-ID:1\r\n"}, {}},
      {Kind::Changed, "old-1", {"BEGIN:VTODO\r\nSUMMARY:before\r\nEND:VTODO\r\n"}, {"BEGIN:VTODO\r\nSUMMARY:after\n"}, {}},
      {Kind::Removed, "gone uid with spaces", {"BEGIN:VTODO\r\nX:\n 3:x\r\nEND:VTODO\r\n"}, {}, "BEGIN:VTIMEZONE\r\n"},
      {Kind::Removed, "no-zones", {"text", ""}, {}, ""},
  };
  return record;
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CommitRecordCodec, ReadsBackWhatItWroteAndNothingElse) {
  for (const CommitUndoRecord& record : {sampleRecord(), CommitUndoRecord{"empty-commit", {}}}) {
    std::optional<CommitUndoRecord> decoded = decodeCommitRecord(encodeCommitRecord(record));
    // Stops the test here on failure, since the next line dereferences the optional.
    ASSERT_TRUE(decoded) << record.listUid;
    EXPECT_EQ(*decoded, record);
  }
  const std::string text = encodeCommitRecord(sampleRecord());
  // Cut short anywhere (a write that never finished), or any byte changed.
  for (size_t length = 0; length < text.size(); ++length) {
    // The cuts run from the empty text up to one byte short of the whole, so the complete record
    // is not among them.
    EXPECT_FALSE(decodeCommitRecord(text.substr(0, length))) << "cut at " << length;
  }
  for (size_t at = 0; at < text.size(); ++at) {
    std::string damaged = text;
    // Flipping one bit makes sure the byte differs from what it was: 'B' (0x42) becomes 'b'
    // (0x62), so a change of case alone must be noticed too.
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    EXPECT_FALSE(decodeCommitRecord(damaged)) << "byte " << at;
  }
  // A whole record followed by one more byte is refused as well.
  EXPECT_FALSE(decodeCommitRecord(text + "x"));
  EXPECT_FALSE(decodeCommitRecord("kivo-journal 2\nend 0000000000000000\n"));
}

class CommitRecordFiles : public ::testing::Test {
 protected:
  // The order of these members matters: state_ is built from dir_, and records_ from state_.
  testing::TempDir dir_;
  fs::path state_ = dir_.path() / "state" / "kivo";
  CommitRecords records_{state_, posixFileSystem()};
};

TEST_F(CommitRecordFiles, APlacedRecordIsPrivateReadsBackAndIsGoneWhenRemoved) {
  const CommitUndoRecord record = sampleRecord();
  EXPECT_FALSE(records_.mayExist(record.listUid));
  // Two layers of answer: the Result says whether reading worked, the optional whether there was a
  // record. A missing file is a success with an empty optional.
  Result<std::optional<CommitUndoRecord>> none = records_.read(record.listUid);
  ASSERT_TRUE(none.isOk()) << none.status().message();
  EXPECT_FALSE(none.value());

  ASSERT_TRUE(records_.place(record).isOk());
  const fs::path path = records_.pathOf(record.listUid);
  EXPECT_EQ(path, state_ / "eds-commit-0123abcd-list");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(records_.mayExist(record.listUid));
  Result<std::optional<CommitUndoRecord>> read = records_.read(record.listUid);
  ASSERT_TRUE(read.isOk() && read.value()) << read.status().message();
  EXPECT_EQ(*read.value(), record);
  // Only the record itself is left in the directory: no temporary file.
  size_t files = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(state_)) files += entry.path() != path;
  EXPECT_EQ(files, 0u);

  ASSERT_TRUE(records_.remove(record.listUid).isOk());
  EXPECT_FALSE(records_.mayExist(record.listUid));
  EXPECT_TRUE(records_.remove(record.listUid).isOk()) << "removing what is gone is done";
}

// A UID that could name a path outside the directory, or hide the file, is
// named by its hash; two lists never share a file.
TEST_F(CommitRecordFiles, AListUidNeverLeadsOutOfTheDirectory) {
  // The 300 characters exceed the 255 bytes that common Linux file systems allow for one name.
  for (const std::string& uid : std::vector<std::string>{"../../escape", "/abs", ".hidden", "a/b", std::string(300, 'x'), "n\nl"}) {
    fs::path path = records_.pathOf(uid);
    EXPECT_EQ(path.parent_path(), state_) << uid;
    EXPECT_EQ(path.filename().string().find('/'), std::string::npos);
    // One added character must change the path, which a name merely cut to a fixed length would
    // fail for the 300 x's.
    EXPECT_NE(records_.pathOf(uid), records_.pathOf(uid + "2"));
  }
}

// A record that is damaged, cut short or another list's is never acted on:
// it is moved aside, named, and the list reads as having none.
TEST_F(CommitRecordFiles, ADamagedRecordIsRefusedAndMovedAside) {
  const CommitUndoRecord record = sampleRecord();
  const std::string whole = encodeCommitRecord(record);
  CommitUndoRecord other = record;
  // This text decodes without error; only the list UID inside it disagrees with the file name it
  // is stored under.
  other.listUid = "another-list";
  for (const std::string& text : {whole.substr(0, whole.size() / 2), std::string("garbage\n"),
                                  encodeCommitRecord(other)}) {
    fs::create_directories(state_);
    // Written directly, not through place(), so the directory has to be made first. The temporary
    // stream closes at the end of the statement, which puts the text on disk before read() looks.
    std::ofstream(records_.pathOf(record.listUid), std::ios::binary) << text;
    Result<std::optional<CommitUndoRecord>> read = records_.read(record.listUid);
    ASSERT_FALSE(read.isOk());
    EXPECT_TRUE(read.status().isCorrupt());
    EXPECT_NE(read.status().message().find(records_.pathOf(record.listUid).string()), std::string::npos);
    EXPECT_FALSE(records_.mayExist(record.listUid));
    bool aside = false;
    for (const fs::directory_entry& entry : fs::directory_iterator(state_)) {
      if (entry.path().filename().string().starts_with("eds-commit-0123abcd-list.damaged-") &&
          fileText(entry.path()) == text) {
        aside = true;
        fs::remove(entry.path());
      }
    }
    EXPECT_TRUE(aside) << text;
  }
}

}  // namespace
}  // namespace kivo
