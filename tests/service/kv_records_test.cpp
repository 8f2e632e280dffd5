/*
 * Tests the key-value record helpers: how raw keys are shown as text, how a blob picks its
 * encoding, and how command results, values, scans, streams and requests encode. The checks cover
 * which fields are left out when empty and how requests decode leniently. Cbor encodes a record to
 * bytes and Hex prints them. CborAsJson renders the CBOR as JSON text, so field presence and order
 * can be compared as strings.
 */
#include "backend/service/kv_records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cbor_testing.h"

namespace vex {
namespace {

using testing::Cbor;
using testing::CborAsJson;
using testing::Hex;

TEST(KeyDisplay, TextKeysAndBinaryKeys) {
  struct Case {
    const char *name;
    std::string key;
    std::string want;
  };
  // Valid UTF-8 keys, newline included, only have backslashes doubled. Other keys also escape each
  // byte outside printable ASCII as \xHH, DEL among them, while a space stays.
  const Case cases[] = {
      {"backslash doubled", "a\\b", "a\\\\b"},
      {"binary escapes", std::string("\x00\xff", 2), "\\x00\\xff"},
      {"newline is valid text", "\n", "\n"},
      {"utf8 kept", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"binary with backslash and space", std::string("\\ \x80", 3), "\\\\ \\x80"},
      {"del escaped in binary", std::string("\x7f\xfe", 2), "\\x7f\\xfe"},
      {"empty", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyDisplay(c.key), c.want);
  }
  KeyRef r = MakeKeyRef(std::string("\x00\xff", 2));
  // keyRaw is the base64 of the raw bytes; keyDisplay is the escaped form.
  EXPECT_EQ(r.keyRaw, "AP8=");
  EXPECT_EQ(r.keyDisplay, "\\x00\\xff");
}

TEST(Blob, EncodingMatchesBytesAndDataIsAByteString) {
  EXPECT_EQ(MakeBlob(std::string_view("hi")).encoding, kBlobEncodingUTF8);
  EXPECT_EQ(MakeBlob(Bytes{0xff}).encoding, kBlobEncodingBinary);
  // Empty bytes count as UTF-8; 0xff alone does not.
  EXPECT_EQ(MakeBlob(Bytes{}).encoding, kBlobEncodingUTF8);
  // a2 "data" 42 ff 00 "encoding" "binary"
  EXPECT_EQ(Hex(Cbor(MakeBlob(Bytes{0xff, 0x00}))), "a2"
                                                    "6464617461"
                                                    "42ff00"
                                                    "68656e636f64696e67"
                                                    "6662696e617279");
}

TEST(CommandResultEncoding, ZerosLeftOutSelectedDbKept) {
  CommandResult zero;
  zero.kind = kCommandResultInteger;
  // kind and durationMs are always written, even at zero; other fields are left out at zero.
  EXPECT_EQ(CborAsJson(zero), R"({"kind":"integer","durationMs":0})");

  CommandResult select;
  select.kind = kCommandResultStatus;
  select.status = "OK";
  // selectedDb is written when set, even to 0.
  select.selectedDb = 0;
  select.durationMs = 3;
  EXPECT_EQ(CborAsJson(select), R"({"kind":"status","status":"OK","selectedDb":0,"durationMs":3})");

  CommandResult arr;
  arr.kind = kCommandResultArray;
  CommandResult nil;
  nil.kind = kCommandResultNil;
  arr.elements.push_back(nil);
  CommandResult d;
  d.kind = kCommandResultDouble;
  d.doubleValue = 1.5;
  arr.elements.push_back(d);
  CommandResult b;
  b.kind = kCommandResultBoolean;
  b.boolValue = true;
  arr.elements.push_back(b);
  // Nested elements carry their own kind and durationMs.
  EXPECT_EQ(CborAsJson(arr), R"({"kind":"array","elements":[{"kind":"nil","durationMs":0},)"
                             R"({"kind":"double","double":1.5,"durationMs":0},)"
                             R"({"kind":"boolean","bool":true,"durationMs":0}],"durationMs":0})");
  // A double keeps its 64-bit width.
  EXPECT_NE(Hex(Cbor(d)).find("66646f75626c65fb3ff8000000000000"), std::string::npos);
}

TEST(KeyValueEncoding, PresenceOfEachPart) {
  KeyValue v;
  v.type = "zset";
  v.ttl = -1;
  // type, ttl, length, nextCursor and hasMore are always present. zset appears only once it has
  // members.
  EXPECT_EQ(CborAsJson(v), R"({"type":"zset","ttl":-1,"length":0,"nextCursor":0,"hasMore":false})");
  v.zset.push_back({MakeBlob(std::string_view("m")), 0});
  v.nextCursor = 18446744073709551615u;
  // The score keeps its 64-bit width; the cursor takes the full unsigned head.
  EXPECT_EQ(Hex(Cbor(v)), "a6"
                          "6474797065647a736574"                     // type "zset"
                          "6374746c20"                               // ttl -1
                          "666c656e67746800"                         // length 0
                          "647a736574"                               // zset
                          "81a2666d656d626572"                       // [{member
                          "a26464617461416d"                         //   {data 'm'
                          "68656e636f64696e676475746638"             //    encoding "utf8"}
                          "6573636f7265fb0000000000000000"           //  score 0.0}]
                          "6a6e657874437572736f721bffffffffffffffff" // nextCursor
                          "676861734d6f7265f4");                     // hasMore false
  KeyValue s;
  s.type = "string";
  s.string = MakeBlob(std::string_view(""));
  // An empty string value is still written. CborAsJson shows a byte string as a bytes array with a
  // null subtype.
  EXPECT_EQ(CborAsJson(s), R"({"type":"string","ttl":0,"length":0,"string":{"data":{"bytes":[],)"
                           R"("subtype":null},"encoding":"utf8"},"nextCursor":0,"hasMore":false})");
}

TEST(ScanAndStreamEncoding, ListsAlwaysPresentCountsOmitted) {
  // Lists are present even when empty; totalKeys appears only when a count is given.
  EXPECT_EQ(CborAsJson(KeyScanResult{}), R"({"keys":[],"nextCursor":"","complete":false})");
  KeyScanResult r{{MakeKeyRef("k")}, "s:12", 7, false};
  EXPECT_EQ(CborAsJson(r), R"({"keys":[{"keyRaw":"aw==","keyDisplay":"k"}],"nextCursor":"s:12",)"
                           R"("totalKeys":7,"complete":false})");
  EXPECT_EQ(CborAsJson(StreamPage{}), R"({"entries":[],"nextId":"","hasMore":false,"length":0})");
  StreamEntry e{"1-0", {{"f", "v"}}};
  EXPECT_EQ(CborAsJson(e), R"({"id":"1-0","fields":[{"field":"f","value":"v"}]})");
  EXPECT_EQ(
      CborAsJson(StreamGroup{"g", 1, 2, "0-0", 3, 4}),
      R"({"name":"g","consumers":1,"pending":2,"lastDeliveredId":"0-0","entriesRead":3,"lag":4})");
}

TEST(KeyRequests, LenientDecodeAndWrittenForm) {
  KeyWriteRequest w;
  // Field names match regardless of case, an unknown field is ignored, and a null ttl decodes as
  // 0. The written form uses lowercase names and leaves out the zero ttl.
  Status st = DecodeJson(R"({"DB":2,"keyRaw":"aw==","Type":"zset","value":"m","score":2.5,)"
                         R"("INDEX":-1,"ttl":null,"extra":true})",
                         w);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(w.db, 2);
  EXPECT_EQ(w.type, "zset");
  EXPECT_EQ(w.index, -1);
  EXPECT_EQ(w.score, 2.5);
  EXPECT_EQ(w.ttl, 0);
  EXPECT_EQ(CborAsJson(w), R"({"db":2,"keyRaw":"aw==","type":"zset","value":"m","index":-1,)"
                           R"("score":2.5})");

  ValueRequest v;
  // The cursor takes the full unsigned 64-bit range, but a negative cursor is rejected.
  st = DecodeJson(R"({"db":0,"keyRaw":"","cursor":18446744073709551615,"limit":10})", v);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(v.cursor, 18446744073709551615u);
  EXPECT_EQ(CborAsJson(v).find("silent"), std::string::npos);
  st = DecodeJson(R"({"cursor":-1})", v);
  EXPECT_FALSE(st.ok()); // the server's cursor is unsigned

  StreamRequest s;
  ASSERT_TRUE(DecodeJson(R"({"keyRaw":"aw==","start":"(1-0","limit":5})", s).ok());
  // db is written even when the input left it out, here as 0.
  EXPECT_EQ(CborAsJson(s), R"({"db":0,"keyRaw":"aw==","start":"(1-0","limit":5})");

  KeyDeleteRequest d;
  // Empty key strings are kept. A single string where an array is expected fails to decode.
  ASSERT_TRUE(DecodeJson(R"({"db":1,"keys":["aw==",""]})", d).ok());
  EXPECT_EQ(d.keys, (std::vector<std::string>{"aw==", ""}));
  EXPECT_FALSE(DecodeJson(R"({"keys":"aw=="})", d).ok());
}

} // namespace
} // namespace vex
