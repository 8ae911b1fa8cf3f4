#pragma once
// Reads back a gzip reply, checking that the member ends cleanly and nothing follows it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace vireon::refresher::testing {

inline std::string gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "the gzip member must end cleanly";
  EXPECT_EQ(zs.avail_in, 0u) << "nothing may follow the trailer";
  inflateEnd(&zs);
  return out;
}

}  // namespace vireon::refresher::testing
