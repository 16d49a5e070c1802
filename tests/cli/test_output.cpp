// The tool's output writer: a basis written in pieces comes out whole and in
// order, whatever the pieces' sizes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "output.h"

namespace {

TEST(Output, PiecesOfEverySizeComeOutInOrder) {
  // Short pieces that fill several of the writer's chunks, an empty one, and
  // one longer than a chunk between them.
  std::vector<std::string> pieces;
  for (int i = 0; i < 900; i++) pieces.push_back(std::to_string(i) + std::string(3000, 'a' + i % 26) + ",\n");
  pieces.emplace_back();
  pieces.push_back(std::string(5 << 20, 'z'));
  for (int i = 0; i < 50; i++) pieces.push_back(std::to_string(i) + "\n");
  std::string expected;
  for (const std::string &p : pieces) expected += p;

  char dir[] = "/tmp/gbasis-output-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/out";
  output_target out;
  std::string error;
  ASSERT_TRUE(output_open(path, "", &out, &error)) << error;
  ASSERT_TRUE(output_write(&out, std::string("x, y\n7\n")));
  ASSERT_TRUE(output_write(&out, pieces));
  ASSERT_TRUE(output_commit(&out));
  std::ifstream in(path, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_TRUE(got.str() == "x, y\n7\n" + expected) << "sizes " << got.str().size() << " and " << expected.size() + 7;
  std::remove(path.c_str());
  rmdir(dir);
}

}  // namespace
