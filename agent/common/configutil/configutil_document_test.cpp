/*
 * Pins down how the first YAML document is taken from a text or a file. Both entry points share
 * one parser, so the text cases settle what counts as a document, and the file cases add refilling
 * the read buffer and passing on open and read errors. Files come from an in-memory file system.
 */
#include <gtest/gtest.h>

#include "agent/common/configutil/configutil.h"
#include "tests/support/memory_file_system.h"

namespace telvar::configutil {
namespace {

TEST(ParseFirstDocument, OnlyTheFirstDocumentCounts) {
  // A broken second document is never read.
  auto doc = ParseFirstDocument("a: 1\n---\nb: [\n");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ((*doc)["a"].Scalar(), "1");
}

TEST(ParseFirstDocument, NoDocumentIsEOFButAnEmptyDocumentIsNot) {
  for (std::string text : {"", "   \n", "# only a comment\n"}) {
    auto doc = ParseFirstDocument(text);
    ASSERT_FALSE(doc) << "[" << text << "]";
    EXPECT_EQ(doc.error().message(), "EOF");
  }
  // Each text holds an explicit null document, which has a position in the text and so is not
  // taken for an empty stream.
  for (std::string text : {"---\n", "~\n", "--- \n...\n"}) {
    auto doc = ParseFirstDocument(text);
    ASSERT_TRUE(doc) << "[" << text << "]";
    EXPECT_TRUE(doc->IsNull());
  }
}

TEST(LoadFirstDocument, ReadsFilesLargerThanOneBuffer) {
  testsupport::MemoryFileSystem files;
  std::string text = "items:\n";
  // The text comes to 288,897 bytes, more than four times the 64 KiB buffer, so the stream buffer
  // must refill several times without losing bytes at the seams.
  for (int i = 0; i < 20000; i++) text += "  - item-" + std::to_string(i) + "\n";
  auto doc = LoadFirstDocument(files, files.Put("/big.yml", text));
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ((*doc)["items"].size(), 20000u);
  EXPECT_EQ((*doc)["items"][19999].Scalar(), "item-19999");
}

TEST(LoadFirstDocument, FileErrorsCarryThePath) {
  testsupport::MemoryFileSystem files;
  auto missing = LoadFirstDocument(files, "/etc/absent.yml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /etc/absent.yml: no such file or directory");
  EXPECT_TRUE(missing.error().IsNotExist());
  // Opening succeeds here and reading fails. The stored read error must win over the parser's own
  // result, which would be just "EOF".
  auto folder = LoadFirstDocument(files, "/tmp");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read /tmp: is a directory");
  EXPECT_EQ(LoadFirstDocument(files, files.Put("/empty.yml", "")).error().message(), "EOF");
}

}  // namespace
}  // namespace telvar::configutil
