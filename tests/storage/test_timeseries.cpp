/*
 * Checks the time-series parser, the column table it produces and the timestamp conversions beside
 * them. Hand-written hex payloads, each with its expected outcome, go through the parser whole and
 * then in pieces, so both modes are held to the same results. Random contents take a longer way:
 * the simulator writes them in formats 1 to 4 and several layouts, the parser reads them back, and
 * the result is compared with the table expected for those contents. The table tests then join
 * parsed tables, and the last tests convert between microsecond counts, date-times and text.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "brivane_firmware_api/storage/timeseries.hpp"
#include "sim/storage/timeseries_writer.hpp"

namespace {

using namespace brivane_firmware_api;
using Bytes = std::vector<std::uint8_t>;

// Every test pins a zone with DST, so date-times do not depend on the machine.
const date::time_zone* berlin() { return date::locate_zone("Europe/Berlin"); }

// Hex text to bytes; blanks and '|' (field separators in the vectors below) are ignored.
Bytes hex(std::string_view text) {
  Bytes out;
  // Holds the first digit of a byte until its second arrives; -1 means that none is waiting.
  // Separators do not reset it, so a blank between the two digits of one byte is ignored as well.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '|') continue;
    // Upper-case digits are refused too, so the vectors have to be written in lower case.
    const int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) throw std::invalid_argument(std::string("bad hex digit ") + c);
    if (high < 0) {
      high = v;
    } else {
      // For "c2" the waiting 12 gives 12 << 4 = 192, and 192 | 2 = 194.
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

// Stands for an empty date-time in the expected tables. It differs from -1, which format 2 keeps
// as an instant just before 1970, while format 1 turns negative elements into this value.
constexpr std::int64_t NAT = NOT_A_TIME;
// 2021-03-28 00:59:59.5 UTC: half a second before Berlin leaves +0100 for +0200.
constexpr std::int64_t SPRING = 1616893199500000;
// These are macros rather than constants because the compiler joins neighbouring string literals,
// which lets them sit inside the vectors. The bytes run from the least significant up: SPRING is
// 0x0005be8e48cbc2e0.
#define SPRING_HEX "e0 c2 cb 48 8e be 05 00"
// 0x0007a120 is 500000 microseconds; an interval takes four bytes where a time takes eight.
#define HALF_SECOND_HEX "20 a1 07 00"
#define ONE_SECOND_HEX "40 42 0f 00 00 00 00 00"
// Read as a signed 64-bit number this is -1, which as a start time means that there is no time
// axis.
#define NO_TIME_HEX "ff ff ff ff ff ff ff ff"

// What a parsed table must look like. Index and values are widened to 64 bits whatever their type,
// so one comparison serves s16, s32 and timestamps.
struct Expected {
  DType dtype;
  std::size_t rows;
  std::size_t columns;
  DType index_dtype;
  // Holds row numbers from 0 when index_dtype is none, and microseconds since 1970 when it is ts.
  std::vector<std::int64_t> index;
  std::vector<std::int64_t> values;  // row-major; empty with has_values false
  // There are two levels of absence: an empty outer optional means that the table has no metadata
  // level, while an empty entry inside means that the level is there and the row holds
  // not-a-number.
  std::optional<std::vector<std::optional<std::uint32_t>>> metadata = std::nullopt;
  bool has_values = true;
};

struct Golden {
  // Also the key that golden() searches by prefix, so renaming or reordering entries can change
  // which payload other tests get.
  const char* name;
  const char* hex;
  std::optional<Expected> expected;  // null: parse returns null
  bool open_ended = false;           // a sectioned payload without an end section
};

void expect_table(const ColumnTable& t, const Expected& e) {
  EXPECT_EQ(t.dtype(), e.dtype);
  // The shape is asserted, not just expected, because the loops below index the cells and the
  // expected metadata by it. A failure leaves this helper only; the calling test goes on.
  ASSERT_EQ(t.rows(), e.rows);
  ASSERT_EQ(t.columns(), e.columns);
  EXPECT_EQ(t.zone(), berlin());
  EXPECT_EQ(t.index_dtype(), e.index_dtype);
  EXPECT_EQ(std::vector<std::int64_t>(t.index().begin(), t.index().end()), e.index);
  EXPECT_EQ(t.has_values(), e.has_values);
  if (e.has_values) {
    std::vector<std::int64_t> cells;
    for (std::size_t i = 0; i < t.rows(); ++i)
      for (std::size_t j = 0; j < t.columns(); ++j) cells.push_back(t.value(i, j));
    EXPECT_EQ(cells, e.values);
  }
  ASSERT_EQ(t.has_metadata_id(), e.metadata.has_value());
  if (e.metadata) {
    for (std::size_t i = 0; i < t.rows(); ++i) EXPECT_EQ(t.metadata_id(i), (*e.metadata)[i]) << "row " << i;
  }
}

// The first byte picks the format. With a fixed interval, row i gets start + i * interval, so the
// first vector yields SPRING, SPRING + 500000 and SPRING + 1000000. Expected values are listed row
// by row, also where a column-major or padded payload stores them otherwise. In format 4 a short
// head carries the body length in its second digit: 14 announces 4 bytes, 4c announces 12. A first
// digit of f puts the length in the two bytes behind the head instead. A null expectation means
// that parse returns nothing and does not throw.
const Golden GOLDEN[] = {
    {"format 2, s16, fixed interval across the spring DST change",
     "02 02 | " SPRING_HEX " | " HALF_SECOND_HEX " | 03 00 | 02 00 | 01 00 ff ff | 00 80 ff 7f | 0a 00 f6 ff",
     Expected{DType::s16, 3, 2, DType::ts, {SPRING, SPRING + 500000, SPRING + 1000000}, {1, -1, -32768, 32767, 10, -10}}},
    {"format 2 with start time -1 numbers its rows",
     "02 03 | " NO_TIME_HEX " | e8 03 00 00 | 02 00 | 01 00 | 60 79 fe ff | 70 11 01 00",
     Expected{DType::s32, 2, 1, DType::none, {0, 1}, {-100000, 70000}}},
    {"format 2 with zero rows keeps its columns",
     "02 02 | " SPRING_HEX " | " HALF_SECOND_HEX " | 00 00 | 03 00",
     Expected{DType::s16, 0, 3, DType::ts, {}, {}}},
    {"format 2 timestamps: a negative one is a date-time before 1970",
     "02 01 | " NO_TIME_HEX " | 00 00 00 00 | 02 00 | 01 00 | 00 64 d3 48 8e be 05 00 | " NO_TIME_HEX,
     Expected{DType::ts, 2, 1, DType::none, {0, 1}, {1616893200000000, -1}}},
    {"format 1 with marker 0xC0FE reads little-endian values",
     "01 02 | " NO_TIME_HEX " | 00 00 00 00 | 02 00 | 02 00 | 04 00 | 02 00 | fe c0 | 01 00 02 00 03 00 04 00",
     Expected{DType::s16, 2, 2, DType::none, {0, 1}, {1, 2, 3, 4}}},
    {"format 1 with any other marker reads the same bytes big-endian",
     "01 02 | " NO_TIME_HEX " | 00 00 00 00 | 02 00 | 02 00 | 04 00 | 02 00 | 00 00 | 01 00 02 00 03 00 04 00",
     Expected{DType::s16, 2, 2, DType::none, {0, 1}, {256, 512, 768, 1024}}},
    {"format 1 column-major strides",
     "01 02 | " NO_TIME_HEX " | 00 00 00 00 | 02 00 | 03 00 | 02 00 | 04 00 | fe c0 | 01 00 04 00 02 00 05 00 03 00 06 00",
     Expected{DType::s16, 2, 3, DType::none, {0, 1}, {1, 2, 3, 4, 5, 6}}},
    {"format 1 rows padded beyond their values",
     "01 03 | " NO_TIME_HEX " | 00 00 00 00 | 02 00 | 01 00 | 06 00 | 04 00 | fe c0 | 70 11 01 00 aa aa 60 79 fe ff",
     Expected{DType::s32, 2, 1, DType::none, {0, 1}, {70000, -100000}}},
    {"format 1 timestamps: a negative element is an empty date-time",
     "01 01 | " ONE_SECOND_HEX " | " HALF_SECOND_HEX " | 02 00 | 01 00 | 08 00 | 08 00 | fe c0 | "
     "00 64 d3 48 8e be 05 00 | " NO_TIME_HEX,
     Expected{DType::ts, 2, 1, DType::ts, {1000000, 1500000}, {1616893200000000, NAT}}},
    {"format 3 with a timestamp index and s32 values",
     "03 03 01 | 02 00 | 01 00 | 00 f2 19 29 9b cf 05 00 | 00 64 d3 48 8e be 05 00 | 70 11 01 00 60 79 fe ff",
     Expected{DType::s32, 2, 1, DType::ts, {1635640200000000, 1616893200000000}, {70000, -100000}}},
    {"format 3 with an s16 index",
     "03 02 02 | 02 00 | 02 00 | 05 00 fb ff | 01 00 02 00 03 00 04 00",
     Expected{DType::s16, 2, 2, DType::s16, {5, -5}, {1, 2, 3, 4}}},
    {"format 3 with an empty shape leaves its index unfilled",
     "03 02 01 | 02 00 | 00 00",
     Expected{DType::s16, 2, 0, DType::ts, {NAT, NAT}, {}}},
    {"format 4 short sections with a time base and an end section",
     "04 | 02 02 00 | 14 01 00 02 00 | 4c " ONE_SECOND_HEX " " HALF_SECOND_HEX " | 54 01 00 02 00 | e0",
     Expected{DType::s16, 1, 2, DType::ts, {1000000}, {1, 2}}},
    {"format 4: head 0xF5 with length 0x10 0x00 announces a data section of 16 bytes",
     "04 | 02 02 00 | 14 02 00 04 00 | 4c " ONE_SECOND_HEX " " HALF_SECOND_HEX
     " | f5 10 00 | 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 00 | e0",
     Expected{DType::s16, 2, 4, DType::ts, {1000000, 1500000}, {1, 2, 3, 4, 5, 6, 7, 8}}},
    {"format 4 sections in any order, the later replacing the earlier, unknown ones skipped, cut after a whole "
     "section",
     "04 | 54 07 00 08 00 | 14 05 00 05 00 | 62 aa bb | 02 02 00 | 14 01 00 02 00 | 4c " ONE_SECOND_HEX
     " " HALF_SECOND_HEX,
     Expected{DType::s16, 1, 2, DType::ts, {1000000}, {7, 8}}, true},
    {"format 4 with an s32 index and metadata id 7",
     "04 | 02 02 03 | 14 02 00 01 00 | 24 07 00 00 00 | 38 70 11 01 00 60 79 fe ff | 54 01 00 02 00 | e0",
     Expected{DType::s16, 2, 1, DType::s32, {70000, -100000}, {1, 2}, std::vector<std::optional<std::uint32_t>>{7, 7}}},
    {"format 4 with metadata id 1 holds not-a-number",
     "04 | 02 02 03 | 14 02 00 01 00 | 24 01 00 00 00 | 38 70 11 01 00 60 79 fe ff | 54 01 00 02 00 | e0",
     Expected{DType::s16, 2, 1, DType::s32, {70000, -100000}, {1, 2},
              std::vector<std::optional<std::uint32_t>>{std::nullopt, std::nullopt}}},
    {"format 4 with metadata id 0 has no metadata level",
     "04 | 02 02 03 | 14 02 00 01 00 | 24 00 00 00 00 | 38 70 11 01 00 60 79 fe ff | 54 01 00 02 00 | e0",
     Expected{DType::s16, 2, 1, DType::s32, {70000, -100000}, {1, 2}}},
    {"format 4 without a values section keeps its shape",
     "04 | 02 03 00 | 14 02 00 03 00 | 4c " ONE_SECOND_HEX " " HALF_SECOND_HEX " | e0",
     Expected{DType::s32, 2, 3, DType::ts, {1000000, 1500000}, {}, std::nullopt, false}},
    {"format 4 with an empty shape and a time base",
     "04 | 02 02 00 | 14 03 00 00 00 | 4c " ONE_SECOND_HEX " " HALF_SECOND_HEX " | e0",
     Expected{DType::s16, 3, 0, DType::ts, {1000000, 1500000, 2000000}, {}}},
    {"format 4 with an empty shape and no time base numbers its rows",
     "04 | 02 02 00 | 14 02 00 00 00 | e0",
     Expected{DType::s16, 2, 0, DType::none, {0, 1}, {}}},
    {"format 4 long heads with zero or negative lengths have empty bodies; bytes after the end are ignored",
     "04 | f0 02 00 02 00 | 14 01 00 01 00 | 4c " ONE_SECOND_HEX " " HALF_SECOND_HEX
     " | f6 00 80 | f9 00 00 | f5 02 00 09 00 | fe ff ff | de ad",
     Expected{DType::s16, 1, 1, DType::ts, {1000000}, {9}}},
    {"format 2 followed by other bytes: they are ignored",
     "02 02 | " NO_TIME_HEX " | 00 00 00 00 | 01 00 | 01 00 | 2a 00 | de ad be ef",
     Expected{DType::s16, 1, 1, DType::none, {0}, {42}}},
    {"an empty payload", "", std::nullopt},
    {"format byte 5", "05 00 00 00", std::nullopt},
    {"format byte 0", "00", std::nullopt},
};

// The payload of the byte example whose name begins with `prefix`.
const char* golden(std::string_view prefix) {
  // The first match wins, so the prefix must tell entries apart: "format 2, s16" with its comma
  // does not match "format 2 with zero rows".
  for (const auto& g : GOLDEN) {
    if (std::string_view(g.name).starts_with(prefix)) return g.hex;
  }
  // Throwing names the mistyped prefix instead of handing a null pointer to hex().
  throw std::invalid_argument("no byte example " + std::string(prefix));
}

// Parses the vectors whole. Those without an expected table must come back empty, so an unknown
// format byte is an answer here and not an error.
TEST(TimeSeriesParser, GoldenPayloadsInOneGo) {
  for (const auto& g : GOLDEN) {
    SCOPED_TRACE(g.name);
    TimeSeriesParser parser(berlin());
    const auto table = parser.parse(hex(g.hex));
    // Both sides are dereferenced below, so a mismatch in presence has to stop the test first.
    ASSERT_EQ(table.has_value(), g.expected.has_value());
    if (table) expect_table(*table, *g.expected);
  }
}

// Drives the incremental mode as the oldest storage API does: read exactly the piece the parser
// asks for, capped at `cap` bytes. Returns the number of pieces, or nullopt when the payload ran
// out before the parser was satisfied.
std::optional<int> parse_in_pieces(TimeSeriesParser& parser, const Bytes& payload, std::size_t cap) {
  // The first request is for the single format byte. The checks here use EXPECT because the ASSERT
  // macros return without a value, which a function with a result does not allow.
  EXPECT_EQ(parser.start_async(), 1u);
  for (int pieces = 1;; ++pieces) {
    // The offset counts from the start of the payload, not from the last piece, so the piece can
    // be cut straight out of it. What a capped piece left over is asked for again in the next
    // round.
    const auto piece = parser.next(cap);
    EXPECT_GT(piece.size, 0u) << "asked for an empty piece";
    EXPECT_LE(piece.size, cap);
    // Stops in the two cases that allow no progress: an empty request could loop forever, and a
    // piece reaching past the end cannot be supplied.
    if (piece.size == 0 || piece.offset + piece.size > payload.size()) return std::nullopt;
    // feed returns true while it wants more; false ends the parse, with or without a table.
    if (!parser.feed(std::span(payload).subspan(piece.offset, piece.size))) return pieces;
  }
}

TEST(TimeSeriesParser, GoldenPayloadsInPiecesMatchOneGo) {
  for (const auto& g : GOLDEN) {
    const Bytes payload = hex(g.hex);
    // With no bytes the first request cannot be met, and the assertion below that the parse
    // finished would fail.
    if (payload.empty()) continue;
    // A cap of 1 splits the multi-byte fields, 3 ends pieces in the middle of fields, and 144 is
    // longer than these payloads, so it cuts no request short.
    for (std::size_t cap : {1, 3, 144}) {
      SCOPED_TRACE(std::string(g.name) + ", pieces of at most " + std::to_string(cap));
      TimeSeriesParser parser(berlin());
      const auto pieces = parse_in_pieces(parser, payload, cap);
      if (g.open_ended) {
        // Nothing tells an incremental parse that the buffer has ended: it waits for more.
        EXPECT_FALSE(pieces.has_value());
        // No table is offered early, although the same bytes parse in one go.
        EXPECT_FALSE(parser.get().has_value());
        continue;
      }
      ASSERT_TRUE(pieces.has_value());
      // The vectors with format byte 0 or 5 finish too, but leave get() empty.
      ASSERT_EQ(parser.get().has_value(), g.expected.has_value());
      if (parser.get()) {
        expect_table(*parser.get(), *g.expected);
        // Compares whole tables, so whatever equality covers beyond the checks above must agree
        // between the two modes as well.
        EXPECT_EQ(*parser.get(), *TimeSeriesParser(berlin()).parse(payload));
      }
    }
  }
}

TEST(TimeSeriesParser, NextReportsOffsetAndMissingBytesOfTheCurrentStep) {
  const Bytes payload = hex(golden("format 2, s16"));  // format 2, 17-byte head, 12 bytes of values
  TimeSeriesParser parser(berlin());
  EXPECT_EQ(parser.start_async(), 1u);
  EXPECT_EQ(parser.next(), (TimeSeriesParser::Piece{0, 1}));
  EXPECT_TRUE(parser.feed(std::span(payload).first(1)));
  // The format byte settles that a 17-byte head follows, so the head covers offsets 1 to 17 and
  // the values begin at 18.
  EXPECT_EQ(parser.next(), (TimeSeriesParser::Piece{1, 17}));
  // Asking consumes nothing: the same step is reported again, now limited to 5 bytes.
  EXPECT_EQ(parser.next(5), (TimeSeriesParser::Piece{1, 5}));
  EXPECT_TRUE(parser.feed(std::span(payload).subspan(1, 5)));
  // Five of the 17 bytes are in, so the request starts at 1 + 5 = 6 and 17 - 5 = 12 are missing.
  EXPECT_EQ(parser.next(), (TimeSeriesParser::Piece{6, 12})) << "reduced by what is buffered";
  EXPECT_FALSE(parser.get().has_value());
  // More than one step at once: the head completes and the values begin.
  EXPECT_TRUE(parser.feed(std::span(payload).subspan(6, 16)));
  // Twelve of the 16 bytes finish the head; the other four belong to the values, which leaves 12 -
  // 4 = 8 from offset 22.
  EXPECT_EQ(parser.next(), (TimeSeriesParser::Piece{22, 8}));
  EXPECT_FALSE(parser.feed(std::span(payload).subspan(22)));
  // Once the parse is finished the request is empty, and its offset equals the payload size, 1 +
  // 17 + 12 = 30.
  EXPECT_EQ(parser.next(), (TimeSeriesParser::Piece{30, 0}));
  ASSERT_TRUE(parser.get().has_value());
  EXPECT_EQ(*parser.get(), *TimeSeriesParser(berlin()).parse(payload));
}

TEST(TimeSeriesParser, LocalTimeIndexFollowsTheInjectedZoneAcrossDst) {
  const auto table = TimeSeriesParser(berlin()).parse(hex(golden("format 2, s16")));
  ASSERT_TRUE(table);
  std::vector<std::string> shown;
  // index_time can be dereferenced for these rows because the payload has a time axis.
  for (std::size_t i = 0; i < table->rows(); ++i) shown.push_back(date::format("%F %T %z", *table->index_time(i)));
  // The instants are half a second apart, yet local time jumps from 01:59:59.5 to 03:00:00, since
  // the second row falls exactly on the change.
  EXPECT_EQ(shown, (std::vector<std::string>{"2021-03-28 01:59:59.500000 +0100", "2021-03-28 03:00:00.000000 +0200",
                                             "2021-03-28 03:00:00.500000 +0200"}));

  const auto utc = TimeSeriesParser(utc_time_zone()).parse(hex(golden("format 2, s16")));
  EXPECT_EQ(date::format("%F %T %z", *utc->index_time(1)), "2021-03-28 01:00:00.000000 +0000");
  EXPECT_EQ(utc->index()[1], table->index()[1]) << "the zone changes how an instant is shown, not the instant";

  // Timestamp cells are shown in the same zone; an empty one has no date-time.
  const auto cells = TimeSeriesParser(berlin()).parse(hex(golden("format 1 timestamps")));
  EXPECT_EQ(date::format("%F %T %z", *cells->value_time(0, 0)), "2021-03-28 03:00:00.000000 +0200");
  // The second cell was a negative element, which format 1 turns into NAT.
  EXPECT_FALSE(cells->value_time(1, 0).has_value());
  // A row-number index has no date-times.
  EXPECT_FALSE(TimeSeriesParser(berlin()).parse(hex(golden("format 2 with start time -1")))->index_time(0).has_value());
}

// The error texts are compared in full, so a reworded message in the parser needs the same change
// here.
constexpr const char* WRONG_DTYPE = "TimeSeries could not be parsed: Wrong DType";
constexpr const char* NOT_ENOUGH = "Not enough data to decode TimeSeries";
constexpr const char* MISSING = "TimeSeries could not be parsed: Required section dtype, index_dtype or shape is missing";
constexpr const char* NO_INDEX = "TimeSeries could not be parsed: No valid index section is available";
constexpr const char* UNPACKING = "TimeSeries could not be parsed: unpacking data failed";
constexpr const char* NEGATIVE = "TimeSeries could not be parsed: rows and columns must not be negative";
// A time must still fit when counted in 64-bit nanoseconds, so the last one is 9223372036854775807
// / 1000 = 9223372036854775 microseconds. The vector with a running time axis starts there with a
// step of 1, and its second row goes over.
constexpr const char* RANGE = "TimeSeries could not be parsed: timestamp out of range";

struct BadPayload {
  const char* name;
  const char* hex;
  const char* message;
  // Goes with NOT_ENOUGH: a whole buffer that ends early is an error, but an incremental parse
  // cannot tell an early end from a pause.
  bool truncated = false;  // an incremental parse just waits for more instead
};

// The sizes in the format 1 messages follow from (rows - 1) * row stride + (columns - 1) * column
// stride + element size. Strides -8 and -4 over 2 x 2 values of 4 bytes give -8 - 4 + 4 = -8;
// strides 2 and 2 over 2 x 2 values of 2 bytes give 6, less than the 8 bytes that separate
// elements need. In format 4 the index and values sections must match the shape exactly, so a row
// too many fails just as a row too few does.
const BadPayload BAD[] = {
    {"format 2 element type 4", "02 04 | " NO_TIME_HEX " | 00 00 00 00 | 01 00 | 01 00 | 00 00", WRONG_DTYPE},
    {"format 1 element type 0", "01 00 | " NO_TIME_HEX " | 00 00 00 00 | 01 00 01 00 02 00 02 00 fe c0 | 00 00",
     WRONG_DTYPE},
    {"format 3 index type 0", "03 02 00 | 01 00 | 01 00 | 00 00 00 00", WRONG_DTYPE},
    {"format 3 element type 7", "03 07 02 | 01 00 | 01 00 | 00 00 00 00", WRONG_DTYPE},
    {"format 2 head cut short", "02 02 ff ff", NOT_ENOUGH, true},
    {"format 2 values cut short", "02 02 | " NO_TIME_HEX " | 00 00 00 00 | 02 00 | 02 00 | 01 00 02 00 03 00",
     NOT_ENOUGH, true},
    {"format 1 value area cut short",
     "01 02 | " NO_TIME_HEX " | 00 00 00 00 | 02 00 | 02 00 | 04 00 | 02 00 | fe c0 | 01 00 02 00 03 00", NOT_ENOUGH,
     true},
    {"format 3 count past the end", "03 02 02 | ff 7f | ff 7f | 01 00 02 00", NOT_ENOUGH, true},
    {"format 4 cut inside a section body", "04 | 02 02 00 | 14 01 00", NOT_ENOUGH, true},
    {"format 4 cut inside a long length", "04 | 02 02 00 | f5 10", NOT_ENOUGH, true},
    {"format 4 long length past the end", "04 | 02 02 00 | f5 ff 7f | 01 00", NOT_ENOUGH, true},
    {"format 4 without a shape", "04 | 02 02 00 | e0", MISSING},
    {"format 4 without types", "04 | 14 01 00 01 00 | e0", MISSING},
    {"format 4 with element type 9", "04 | 02 09 00 | 14 01 00 01 00 | e0", WRONG_DTYPE},
    {"format 4 with index type 2 and a time base but no index section",
     "04 | 02 02 02 | 14 01 00 01 00 | 4c " ONE_SECOND_HEX " " HALF_SECOND_HEX " | e0", WRONG_DTYPE},
    {"format 4 with an index section of index type 0", "04 | 02 02 00 | 14 01 00 01 00 | 32 05 00 | e0", WRONG_DTYPE},
    {"format 4 with neither an index nor a time base", "04 | 02 02 00 | 14 01 00 01 00 | e0", NO_INDEX},
    {"format 4 with a time base starting at -1",
     "04 | 02 02 00 | 14 01 00 01 00 | 4c " NO_TIME_HEX " " HALF_SECOND_HEX " | e0", NO_INDEX},
    {"format 4 types section of 3 bytes", "04 | 03 02 00 00 | 14 01 00 01 00 | e0", UNPACKING},
    {"format 4 shape section of 2 bytes", "04 | 02 02 00 | 12 01 00 | e0", UNPACKING},
    {"format 4 metadata section of 5 bytes", "04 | 02 02 00 | 14 01 00 01 00 | 25 01 00 00 00 00 | e0", UNPACKING},
    {"format 4 time base of 8 bytes", "04 | 02 02 00 | 14 01 00 01 00 | 48 " ONE_SECOND_HEX " | e0", UNPACKING},
    {"format 4 values section short of the shape",
     "04 | 02 02 00 | 14 01 00 02 00 | 4c " ONE_SECOND_HEX " " HALF_SECOND_HEX " | 52 01 00 | e0",
     "TimeSeries could not be parsed: values section of 2 bytes does not hold 1 x 2 values of 2 bytes"},
    {"format 4 values section longer than the shape",
     "04 | 02 02 00 | 14 01 00 01 00 | 4c " ONE_SECOND_HEX " " HALF_SECOND_HEX " | 54 01 00 02 00 | e0",
     "TimeSeries could not be parsed: values section of 4 bytes does not hold 1 x 1 values of 2 bytes"},
    {"format 4 shape of a billion values over a values section of 2 bytes",
     "04 | 02 03 00 | 14 ff 7f ff 7f | 4c " ONE_SECOND_HEX " " HALF_SECOND_HEX " | 52 01 00 | e0",
     "TimeSeries could not be parsed: values section of 2 bytes does not hold 32767 x 32767 values of 4 bytes"},
    {"format 4 index section one row short", "04 | 02 02 03 | 14 02 00 01 00 | 34 70 11 01 00 | 54 01 00 02 00 | e0",
     "TimeSeries could not be parsed: index section of 4 bytes does not hold 2 rows of 4 bytes"},
    {"format 4 index section one row too many",
     "04 | 02 02 03 | 14 01 00 01 00 | 38 70 11 01 00 60 79 fe ff | 52 01 00 | e0",
     "TimeSeries could not be parsed: index section of 8 bytes does not hold 1 rows of 4 bytes"},
    {"format 1 negative row stride",
     "01 02 | " NO_TIME_HEX " | 00 00 00 00 | 02 00 | 01 00 | fe ff | 02 00 | fe c0 | 01 00 02 00",
     "TimeSeries could not be parsed: strides -2 and 2 reach outside the value area of 0 bytes"},
    {"format 1 negative column stride under a long row stride",
     "01 02 | " NO_TIME_HEX " | 00 00 00 00 | 02 00 | 02 00 | 08 00 | fe ff | fe c0 | 00 00 00 00 00 00 00 00",
     "TimeSeries could not be parsed: strides 8 and -2 reach outside the value area of 8 bytes"},
    {"format 1 negative strides on both axes",
     "01 03 | " NO_TIME_HEX " | 00 00 00 00 | 02 00 | 02 00 | f8 ff | fc ff | fe c0 | 00 00 00 00",
     "TimeSeries could not be parsed: strides -8 and -4 reach outside the value area of -8 bytes"},
    {"format 1 zero strides: one element standing for the whole table",
     "01 02 | " NO_TIME_HEX " | 00 00 00 00 | ff 7f | ff 7f | 00 00 | 00 00 | fe c0 | 05 00",
     "TimeSeries could not be parsed: value area of 2 bytes is too small for 32767 x 32767 values of 2 bytes"},
    {"format 1 overlapping elements",
     "01 02 | " NO_TIME_HEX " | 00 00 00 00 | 02 00 | 02 00 | 02 00 | 02 00 | fe c0 | 01 00 02 00 03 00",
     "TimeSeries could not be parsed: value area of 6 bytes is too small for 2 x 2 values of 2 bytes"},
    {"format 2 negative rows", "02 02 | " NO_TIME_HEX " | 00 00 00 00 | ff ff | 01 00 | 00 00", NEGATIVE},
    {"format 2 negative rows and no columns", "02 02 | " NO_TIME_HEX " | 00 00 00 00 | 00 80 | 00 00", NEGATIVE},
    {"format 1 negative columns",
     "01 02 | " NO_TIME_HEX " | 00 00 00 00 | 01 00 | ff ff | 02 00 | 02 00 | fe c0 | 00 00", NEGATIVE},
    {"format 3 negative columns", "03 02 02 | 01 00 | fe ff | 00 00", NEGATIVE},
    {"format 4 negative rows", "04 | 02 02 00 | 14 ff ff 01 00 | 4c " ONE_SECOND_HEX " " HALF_SECOND_HEX " | e0",
     NEGATIVE},
    {"format 2 timestamp value beyond nanosecond date-times",
     "02 01 | " NO_TIME_HEX " | 00 00 00 00 | 01 00 | 01 00 | f8 53 e3 a5 9b c4 20 00", RANGE},
    {"format 3 timestamp index far before 1970", "03 02 01 | 01 00 | 01 00 | 00 00 00 00 00 00 00 80 | 01 00", RANGE},
    {"format 2 time axis running past the last date-time",
     "02 02 | f7 53 e3 a5 9b c4 20 00 | 01 00 00 00 | 02 00 | 01 00 | 01 00 02 00", RANGE},
};

TEST(TimeSeriesParser, BadPayloadsFailWithAClearMessage) {
  for (const auto& b : BAD) {
    SCOPED_TRACE(b.name);
    const Bytes payload = hex(b.hex);
    try {
      TimeSeriesParser(berlin()).parse(payload);
      // Runs when parse returned normally. An exception of another type is not caught here and
      // fails the test by itself.
      ADD_FAILURE() << "parsed";
    } catch (const TimeSeriesError& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
    // The same bytes fed piece by piece fail the same way, or wait for more when cut short.
    for (std::size_t cap : {1, 144}) {
      TimeSeriesParser parser(berlin());
      if (b.truncated) {
        // The wait shows as a request that the payload cannot meet, with no table on offer.
        EXPECT_FALSE(parse_in_pieces(parser, payload, cap).has_value());
        EXPECT_FALSE(parser.get().has_value());
        continue;
      }
      try {
        parse_in_pieces(parser, payload, cap);
        // Running out of bytes counts as a failure as well: for these vectors the error has to be
        // thrown by the time the last byte is in.
        ADD_FAILURE() << "parsed in pieces of " << cap;
      } catch (const TimeSeriesError& e) {
        EXPECT_STREQ(e.what(), b.message);
      }
    }
  }
}

// Every cut of a valid payload either parses (a sectioned payload cut between sections) or fails
// with "not enough data"; under the address sanitizer this also shows that no cut reads past it.
TEST(TimeSeriesParser, EveryCutOfAPayloadFailsCleanly) {
  for (const auto& g : GOLDEN) {
    const Bytes payload = hex(g.hex);
    // Starts at 1 because an empty payload returns null instead of failing, and stops short of the
    // full size, which other tests cover.
    for (std::size_t n = 1; n < payload.size(); ++n) {
      SCOPED_TRACE(std::string(g.name) + " cut to " + std::to_string(n));
      // Copied into a vector of its own rather than viewed as part of the payload, so that a read
      // past the cut leaves the allocation and can be detected.
      const Bytes cut(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
      try {
        TimeSeriesParser(berlin()).parse(cut);
      } catch (const TimeSeriesError& e) {
        const std::string what = e.what();
        // A cut between sections can leave the types, the shape or the time base unread. It can
        // also stop while an early shape is in force that a later section would have replaced,
        // such as 5 x 5 over values meant for 1 x 2.
        EXPECT_TRUE(what == NOT_ENOUGH || what == MISSING || what == NO_INDEX ||
                    what.find("does not hold") != std::string::npos)
            << what;
      }
    }
  }
}

TEST(TimeSeriesParser, Format1DenseStridesEqualFormat2) {
  // Two tightly packed s16 columns have a column stride of 2 and a row stride of 2 * 2 = 4, so the
  // value area is the same 12 bytes as in format 2.
  const Bytes f1 = hex("01 02 | " SPRING_HEX " | " HALF_SECOND_HEX
                       " | 03 00 | 02 00 | 04 00 | 02 00 | fe c0 | 01 00 ff ff 00 80 ff 7f 0a 00 f6 ff");
  const auto one = TimeSeriesParser(berlin()).parse(f1);
  const auto two = TimeSeriesParser(berlin()).parse(hex(golden("format 2, s16")));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, *two);
}

// --- round trips through the simulator's payload writer ---

struct Shape {
  std::size_t rows;
  std::size_t columns;
};

// Draws in a fixed order from the caller's generator, so a seed fixes the contents and an added
// draw changes what comes after it. The index is filled only when with_index is set; start time
// and interval are filled either way.
sim::SeriesContent random_content(std::mt19937_64& rng, DType dtype, Shape shape, bool with_index) {
  sim::SeriesContent c;
  c.dtype = dtype;
  c.rows = shape.rows;
  c.columns = shape.columns;
  const auto draw = [&](DType t) -> std::int64_t {
    switch (t) {
      case DType::s16:
        // The distribution runs over 64-bit integers but is bounded by the type, so the extremes
        // -32768 and 32767 can come up.
        return std::uniform_int_distribution<std::int64_t>(INT16_MIN, INT16_MAX)(rng);
      case DType::s32:
        return std::uniform_int_distribution<std::int64_t>(INT32_MIN, INT32_MAX)(rng);
      default:
        // Around 1970 to 2096 in microseconds; format 1 reads negative ones as empty, so none here.
        return std::uniform_int_distribution<std::int64_t>(0, 4'000'000'000'000'000)(rng);
    }
  };
  for (std::size_t i = 0; i < c.rows * c.columns; ++i) c.values.push_back(draw(dtype));
  // Starts at 0 to stay clear of -1, which would mean that there is no time axis.
  c.start_time = std::uniform_int_distribution<std::int64_t>(0, 2'000'000'000'000'000)(rng);
  // Zero and negative steps are in the range, so a time axis may also stand still or run
  // backwards.
  c.interval_us = std::uniform_int_distribution<std::int32_t>(-1'000'000, 1'000'000)(rng);
  if (with_index) {
    // Codes 1 to 3 are the three element types; 0 is left out because format 3 refuses it as an
    // index type.
    c.index_dtype = static_cast<DType>(std::uniform_int_distribution<int>(1, 3)(rng));
    for (std::size_t i = 0; i < c.rows; ++i) c.index.push_back(draw(c.index_dtype));
  }
  return c;
}

TEST(TimeSeriesRoundTrip, EveryFormatAndTypeThroughTheWriter) {
  // A fixed seed makes a failure repeatable. The cases share one generator, so reordering the
  // types or shapes changes their contents.
  std::mt19937_64 rng(20211031);
  // Includes a shape without rows and one without columns, since either must keep its other
  // dimension through the round trip.
  const Shape shapes[] = {{1, 1}, {7, 9}, {200, 3}, {1, 40}, {0, 4}, {5, 0}};
  for (DType dtype : {DType::s16, DType::s32, DType::ts}) {
    for (Shape shape : shapes) {
      SCOPED_TRACE("type " + std::to_string(static_cast<int>(dtype)) + ", " + std::to_string(shape.rows) + " x " +
                   std::to_string(shape.columns));
      const bool empty = shape.rows * shape.columns == 0;
      const std::size_t esize = dtype_size(dtype);
      auto fixed = random_content(rng, dtype, shape, false);
      // One expected table serves the cases with a time axis below, because they differ in layout
      // and not in content.
      const auto fixed_table = sim::expected_table(fixed, false, berlin());

      struct Case {
        std::string name;
        Bytes payload;
        ColumnTable expected;
      };
      std::vector<Case> cases;
      cases.push_back({"format 1 dense", sim::write_format1(fixed), fixed_table});
      // The strides of 0 must stand for the writer's dense layout: as real strides the parser
      // would refuse them for a table of several values.
      cases.push_back({"format 1 big-endian", sim::write_format1(fixed, {0, 0, true}), fixed_table});
      // Neighbours in a column lie one element apart, and columns lie a whole column apart: 7 x 9
      // values of s16 give strides 2 and 2 * 7 = 14. The max keeps the column stride from becoming
      // 0 when there are no rows.
      cases.push_back({"format 1 column-major",
                       sim::write_format1(fixed, {static_cast<std::int16_t>(esize),
                                                  static_cast<std::int16_t>(esize * std::max<std::size_t>(shape.rows, 1)),
                                                  false}),
                       fixed_table});
      // Leaves a spare byte after each element and three more after each row: 7 x 9 values of s16
      // give a column stride of 3 and a row stride of 3 * 9 + 3 = 30. Odd strides also place
      // values at unaligned offsets. The largest row stride, (8 + 1) * 40 + 3 = 363, still fits in
      // 16 bits.
      cases.push_back({"format 1 padded",
                       sim::write_format1(fixed, {static_cast<std::int16_t>((esize + 1) * shape.columns + 3),
                                                  static_cast<std::int16_t>(esize + 1), true}),
                       fixed_table});
      cases.push_back({"format 2", sim::write_format2(fixed), fixed_table});
      cases.push_back({"format 4 time base", sim::write_format4(fixed), fixed_table});
      cases.push_back({"format 4 time base, long heads, reversed",
                       sim::write_format4(fixed, {.long_heads = true, .reversed = true}), fixed_table});
      auto no_time = fixed;
      // Turns the time axis into row numbers, so this case needs an expected table of its own.
      no_time.start_time = -1;
      cases.push_back({"format 2 without time", sim::write_format2(no_time), sim::expected_table(no_time, false, berlin())});

      // Format 3 leaves the index unfilled when the shape is empty, so 5 x 0 would come back with
      // an index other than the one written.
      if (!empty) {
        auto indexed = random_content(rng, dtype, shape, true);
        const auto indexed_table = sim::expected_table(indexed, true, berlin());
        cases.push_back({"format 3", sim::write_format3(indexed), indexed_table});
        cases.push_back({"format 4 index", sim::write_format4(indexed, {.reversed = true}), indexed_table});
        // Starts at 1 because id 0 adds no metadata level. Id 1 is read as not-a-number, so both
        // kinds of entry can occur. The expected table is built again because the one above was
        // made before the id was set.
        indexed.metadata_id = static_cast<std::uint32_t>(std::uniform_int_distribution<std::uint32_t>(1, 9)(rng));
        cases.push_back({"format 4 index and metadata", sim::write_format4(indexed, {.long_heads = true}),
                         sim::expected_table(indexed, true, berlin())});
        // The payload is written without its values section while the expected table is made from
        // zeros, so the comparison requires absent values to equal zeros.
        auto shape_only = fixed;
        shape_only.values.assign(shape.rows * shape.columns, 0);
        cases.push_back({"format 4 without values", sim::write_format4(fixed, {.values = false}),
                         sim::expected_table(shape_only, false, berlin())});
      }

      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto one_go = TimeSeriesParser(berlin()).parse(c.payload);
        ASSERT_TRUE(one_go.has_value());
        EXPECT_EQ(*one_go, c.expected);
        TimeSeriesParser parser(berlin());
        // The cap matters for the larger shapes: 200 x 3 values of s16 take 1200 bytes, which need
        // at least 9 pieces.
        ASSERT_TRUE(parse_in_pieces(parser, c.payload, 144).has_value());
        EXPECT_EQ(*parser.get(), c.expected);
      }
    }
  }
}

// The writer's layout choices are visible in its bytes, so a writer that ignored them could not
// pass the round trips above by accident.
TEST(TimeSeriesRoundTrip, WriterLayoutsDifferInTheirBytes) {
  std::mt19937_64 rng(7);
  const auto c = random_content(rng, DType::s16, {3, 2}, false);
  EXPECT_NE(sim::write_format1(c), sim::write_format1(c, {0, 0, true}));
  // Strides 2 and 3 * 2 = 6 are the column-major layout of 3 x 2 values of s16.
  EXPECT_NE(sim::write_format1(c), sim::write_format1(c, {2, 6, false}));
  EXPECT_NE(sim::write_format4(c), sim::write_format4(c, {.long_heads = true}));
  EXPECT_NE(sim::write_format4(c), sim::write_format4(c, {.reversed = true}));
  const auto open = sim::write_format4(c, {.end_section = false});
  // The end section is a head without a body, so it adds one byte.
  EXPECT_EQ(sim::write_format4(c).size(), open.size() + 1);
  // In one go the end of the buffer closes the payload just as the end section does.
  EXPECT_EQ(*TimeSeriesParser(berlin()).parse(open), *TimeSeriesParser(berlin()).parse(sim::write_format4(c)));
}

// --- the column table ---

TEST(ColumnTable, AppendJoinsRowsAndRefusesMismatches) {
  auto a = *TimeSeriesParser(berlin()).parse(hex(golden("format 2, s16")));
  const auto b = *TimeSeriesParser(berlin()).parse(hex(golden("format 2, s16")));
  a.append(b);
  ASSERT_EQ(a.rows(), 6u);
  // Row 3 is the first row of b, and row 5 its last.
  EXPECT_EQ(a.value(3, 0), 1);
  EXPECT_EQ(a.value(5, 1), -10);
  // The appended rows keep their own times, so the joined index steps back to SPRING at row 3;
  // append neither sorts nor shifts it.
  EXPECT_EQ(a.index()[3], SPRING);

  auto numbered = *TimeSeriesParser(berlin()).parse(hex(golden("format 2 with start time -1")));
  // Source and target are the same table here, so the rows being read belong to the table that is
  // growing.
  numbered.append(numbered);
  // Row numbers are counted on to 3 instead of starting over at 0 for the appended rows.
  EXPECT_EQ(std::vector<std::int64_t>(numbered.index().begin(), numbered.index().end()),
            (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(numbered.value(2, 0), -100000);

  // A table without values joins as zeros.
  auto shaped = *TimeSeriesParser(berlin()).parse(hex(golden("format 4 without a values section")));
  auto filled = ColumnTable(DType::s32, 1, 3, berlin());
  // The join needs this axis: shaped has a time index, and plain row numbers are refused under
  // one, as a check at the end of this test shows.
  filled.set_time_axis(7, 1);
  // Cells are stored row by row, so position 2 is row 0, column 2.
  filled.mutable_values<std::int32_t>()[2] = 5;
  shaped.append(filled);
  // Appending real values gives the two earlier rows cells too, so the joined table has values
  // throughout.
  EXPECT_TRUE(shaped.has_values());
  EXPECT_EQ(shaped.value(1, 2), 0);
  EXPECT_EQ(shaped.value(2, 2), 5);

  // An empty table takes on the index of what is appended to it, and appending one adds nothing.
  auto empty = *TimeSeriesParser(berlin()).parse(hex(golden("format 2 with zero rows")));
  ASSERT_EQ(empty.index_dtype(), DType::ts);
  auto three = ColumnTable(DType::s16, 1, 3, berlin());
  // The index types differ, none and ts, but a table without rows is not held to that.
  three.append(empty);
  EXPECT_EQ(three.rows(), 1u);
  empty.append(three);
  EXPECT_EQ(empty.index_dtype(), DType::none);
  EXPECT_EQ(empty, three);

  EXPECT_THROW(a.append(numbered), InvalidValue);                      // other type
  EXPECT_THROW(a.append(ColumnTable(DType::s16, 1, 3, berlin())), InvalidValue);  // other columns
  EXPECT_THROW(a.append(ColumnTable(DType::s16, 1, 2, berlin())), InvalidValue);  // row numbers under a time axis
  // Viewing s16 cells as another type is refused, not converted.
  EXPECT_THROW(a.values<std::int32_t>(), InvalidValue);
  // The table has six rows after the append above, so row 6 is the first one outside.
  EXPECT_THROW(a.value(6, 0), InvalidValue);
}

TEST(ColumnTable, ConcatEqualsAppendingOneByOne) {
  std::mt19937_64 rng(3);
  std::vector<ColumnTable> parts;
  // The part without rows sits between others, so the join has to pass over it without losing its
  // place.
  for (std::size_t rows : {3, 0, 5, 1}) {
    auto c = random_content(rng, DType::s32, {rows, 4}, false);
    // Id 1 reads back as not-a-number, so the joined table must report a metadata level although
    // its rows hold no number.
    c.metadata_id = 1;
    parts.push_back(*TimeSeriesParser(berlin()).parse(sim::write_format4(c)));
  }
  ColumnTable appended = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) appended.append(parts[i]);
  const ColumnTable joined = ColumnTable::concat(parts);
  EXPECT_EQ(joined.rows(), 9u);
  EXPECT_TRUE(joined.has_metadata_id());
  EXPECT_EQ(joined, appended);
  // Rows 0 to 7 come from the first three parts, 3 + 0 + 5, so row 8 is the single row of the
  // last.
  EXPECT_EQ(joined.value(8, 3), parts[3].value(0, 3));
  // With nothing to join, the result is a table without rows and not an error.
  EXPECT_EQ(ColumnTable::concat({}).rows(), 0u);
}

// --- timestamp conversions ---

TEST(Timestamps, EpochAndNoTime) {
  const auto epoch = int64_timestamp_to_datetime(0, true);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(date::format("%F %T %Z", *epoch), "1970-01-01 00:00:00.000000 UTC");
  EXPECT_EQ(datetime_to_int64_timestamp(epoch), 0);
  EXPECT_EQ(datetime_to_int64_timestamp(std::nullopt), -1);
  // Negative counts mean no time here, -5 as well as the -1 that the other direction returns.
  EXPECT_FALSE(int64_timestamp_to_datetime(-1).has_value());
  EXPECT_FALSE(int64_timestamp_to_datetime(-5, true).has_value());

  const auto local = int64_timestamp_to_datetime(SPRING + 500000, false, berlin());
  EXPECT_EQ(date::format("%F %T %z", *local), "2021-03-28 03:00:00.000000 +0200");
  // The count survives the trip through local time, because the zoned date-time still names the
  // same instant.
  EXPECT_EQ(datetime_to_int64_timestamp(local), SPRING + 500000);
  // The largest count does not fit once microseconds become nanoseconds, and it must throw instead
  // of wrapping around.
  EXPECT_THROW(int64_timestamp_to_datetime(std::numeric_limits<std::int64_t>::max()), InvalidValue);
}

TEST(Timestamps, TextIsReadInTheLocalZoneUnlessItNamesOne) {
  struct Row {
    const char* text;
    std::int64_t expected;
  };
  // In the second row -1 is a true instant, one microsecond before 1970, although a missing
  // date-time converts to the same number. The autumn results differ by 3600 seconds: 02:30 at
  // +0200 is 00:30 UTC, and at +0100 it is 01:30 UTC. In the last row 12:00 at -05 is 17:00 UTC,
  // and .25 adds 250000 microseconds.
  const Row rows[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31 23:59:59.999999Z", -1},
      {"1970-01-01", -3'600'000'000},                          // Berlin midnight is 23:00 UTC
      {"2021-03-28 01:59:59.5", SPRING},                       // the last half second of +0100
      {"2021-03-28T03:00", SPRING + 500000},                   // the first instant of +0200
      {"2021-03-28 02:30:00", SPRING + 500000},                // skipped by the change: the change itself
      {"2021-10-31 02:30:00", 1635640200000000},               // occurs twice: the earlier one (+0200)
      {"2021-10-31 02:30:00+01:00", 1635643800000000},         // the later one, named by its offset
      {"2021-10-31 02:30:00+0100", 1635643800000000},
      {"2000-02-29 12:00:00.25-05", 951843600250000},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(datetime_to_int64_timestamp(std::string_view(r.text), berlin()), r.expected);
  }
  // Plain texts, not only views, read the same (a zoned date-time could also be built from one).
  EXPECT_EQ(datetime_to_int64_timestamp("2021-03-28T03:00", berlin()), SPRING + 500000);
  // No zone is passed because the text names its own, so the result does not depend on the
  // machine.
  EXPECT_EQ(datetime_to_int64_timestamp(std::string("1970-01-01T00:00:00Z")), 0);
  // These are refused rather than corrected: among them a day that February lacks, a month of one
  // digit, hour 24, a seventh fractional digit that microseconds cannot hold, a zone abbreviation,
  // an hour without minutes and an offset of 25 hours.
  for (const char* bad : {"", "yesterday", "2021-02-30", "2021-3-28", "2021-03-28 24:00", "2021-03-28 10:00:00.1234567",
                          "2021-03-28 10:00:00 CET", "2021-03-28T10", "2021-03-28+25:00"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(datetime_to_int64_timestamp(std::string_view(bad), berlin()), InvalidValue);
  }
}

}  // namespace
