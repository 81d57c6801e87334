// The logic block record: its 6676-byte image and its INI section.
#include "settings/logic_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "foundation/inifile.h"
#include "settings/settings.h"

namespace {

namespace off = logic_record_offset;

// Builds the value from four little-endian bytes whatever the host order. The top byte is cast to
// uint32_t before its shift so that bit 31 does not go through a signed int. For example, bytes 04
// 03 02 01 give 0x01020304, the Id checked at offset 4.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Assembles the eight little-endian bytes into a 64-bit pattern, then memcpy turns those bits into
// a double without casting pointers between types.
double le_double(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  double d;
  std::memcpy(&d, &v, sizeof d);
  return d;
}

// Sets one field in each region of the record, often at index 15, so that the byte checks reach
// the ends of arrays. It clears the record first, so every field it leaves alone has the value the
// clear gives.
std::unique_ptr<LogicBlockRecord> Sample() {
  auto r = std::make_unique<LogicBlockRecord>();
  LogicBlockRecord_Clear(*r);
  r->UseIt = 1;
  r->Id = 0x01020304;
  r->Active = 1;
  r->Zykl = 2.5;
  r->Typ = 94;
  std::strcpy(r->Name, "name");
  std::strcpy(r->Comment, "comment");
  r->TypLogic = -7;
  r->H = 200;
  r->ValueOutOff = -1.25;
  r->UseValueOutOff = 1;
  r->Param[15] = 15.5;
  std::strcpy(r->EibUnitSperre.Name, "lock");
  r->EibUnitIn[1].Addr_Write[2] = 9;
  r->InvertInput[15] = 1;
  r->EibUnitOut[15].Eis_Typ = 5;
  r->InvertOutput[0] = 1;
  r->ValueSperre = 1;
  r->ValueIn[3] = 3.5;
  r->ValueInValid[15] = 1;
  r->ValueOut[0] = 4;
  r->ValueOutLast[15] = 5;
  r->OutChanged[2] = 1;
  r->StateByte = 0xAA;
  r->WorkValue = 6.5;
  r->WorkByte = 0xBB;
  r->Counter0 = -2;
  r->Counter1 = 77;
  r->DoneByte = 0xCC;
  return r;
}

TEST(LogicRecord, ByteImageOffsets) {
  static_assert(kLogicBlockRecordSize == 6676, "record size");
  const auto r = Sample();
  uint8_t b[kLogicBlockRecordSize];
  // The 0x5A filler makes the gap checks below prove that ToBytes writes zeros into the gaps, not
  // just that it leaves the buffer alone.
  std::memset(b, 0x5A, sizeof b);
  LogicBlockRecord_ToBytes(*r, b);
  EXPECT_EQ(le32(b + 4), 0x01020304u);
  EXPECT_EQ(le_double(b + 16), 2.5);
  EXPECT_EQ(le32(b + 24), 94u);
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 32), "name");
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 287), "comment");
  EXPECT_EQ(b[542], 0);  // gap
  EXPECT_EQ(b[543], 0);
  EXPECT_EQ(static_cast<int32_t>(le32(b + 544)), -7);
  EXPECT_EQ(le32(b + 560), 200u);
  EXPECT_EQ(le_double(b + 572), -1.25);
  EXPECT_EQ(le32(b + 584), 1u);
  EXPECT_EQ(le_double(b + 588 + 15 * 8), 15.5);
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 716), "lock");
  // The offsets imply 163-byte units. EibUnitIn starts at 879, and 16 × 163 = 2608 bytes, so it
  // ends at 3487, the gap byte checked next. Likewise EibUnitOut runs from 3552 to 6160, where
  // ValueSperre is read.
  EXPECT_EQ(b[879 + 163 + 130], 9);   // EibUnitIn[1].Addr_Write sub
  EXPECT_EQ(b[3487], 0);              // gap
  EXPECT_EQ(le32(b + 3488 + 15 * 4), 1u);
  EXPECT_EQ(b[3552 + 15 * 163 + 144], 5);  // EibUnitOut[15].Eis_Typ
  EXPECT_EQ(le32(b + 6160), 1u);
  EXPECT_EQ(le_double(b + 6224), 1.0);
  EXPECT_EQ(le_double(b + 6232 + 3 * 8), 3.5);
  EXPECT_EQ(b[6360 + 15], 1);
  EXPECT_EQ(le_double(b + 6376), 4.0);
  EXPECT_EQ(le_double(b + 6504 + 15 * 8), 5.0);
  EXPECT_EQ(b[6632 + 2], 1);
  EXPECT_EQ(b[6648], 0xAA);
  EXPECT_EQ(b[6649], 0);
  EXPECT_EQ(le_double(b + 6652), 6.5);
  EXPECT_EQ(b[6660], 0xBB);
  EXPECT_EQ(static_cast<int32_t>(le32(b + 6664)), -2);
  EXPECT_EQ(le32(b + 6668), 77u);
  EXPECT_EQ(b[6672], 0xCC);
  EXPECT_EQ(b[6673], 0);
  EXPECT_EQ(b[6675], 0);
}

TEST(LogicRecord, ByteImageRoundTripAndLengthCheck) {
  const auto r = Sample();
  uint8_t b[kLogicBlockRecordSize];
  LogicBlockRecord_ToBytes(*r, b);
  auto back = std::make_unique<LogicBlockRecord>();
  LogicBlockRecord_Clear(*back);
  back->Typ = 123;
  // A length one short, or a null buffer, is refused before anything is written; the Typ of 123
  // shows that the target is untouched.
  EXPECT_FALSE(LogicBlockRecord_FromBytes(b, sizeof b - 1, *back));
  EXPECT_FALSE(LogicBlockRecord_FromBytes(nullptr, sizeof b, *back));
  EXPECT_EQ(back->Typ, 123);  // untouched
  ASSERT_TRUE(LogicBlockRecord_FromBytes(b, sizeof b, *back));
  uint8_t again[kLogicBlockRecordSize];
  LogicBlockRecord_ToBytes(*back, again);
  // The second image must match byte for byte, gaps included, so FromBytes and ToBytes cover the
  // same fields.
  EXPECT_EQ(std::memcmp(b, again, sizeof b), 0);
}

TEST(LogicRecord, ReceivedTextsAreTerminatedInsideTheirFields) {
  uint8_t b[kLogicBlockRecordSize];
  // Filling with 'A' leaves no terminator anywhere. The lengths show each text is cut one byte
  // short of its field: Name covers 32 to 286 (255 bytes) and holds 254 characters, and a unit
  // name's 64 bytes hold 63.
  std::memset(b, 'A', sizeof b);
  auto r = std::make_unique<LogicBlockRecord>();
  ASSERT_TRUE(LogicBlockRecord_FromBytes(b, sizeof b, *r));
  EXPECT_EQ(std::strlen(r->Name), 254u);
  EXPECT_EQ(std::strlen(r->Comment), 254u);
  EXPECT_EQ(std::strlen(r->EibUnitIn[15].Name), 63u);
  EXPECT_EQ(std::strlen(r->EibUnitOut[0].Comment), 63u);
}

class LogicRecordIni : public testing::Test {
 protected:
  // Loads the text into the shared in-memory file, then reads block n into rec and returns the
  // reader's result.
  int Read(const std::string& text, int n) {
    ini.LoadFromBuffer(text.data(), text.size());
    return Read_Logic_Control(settings, n, ini, *rec);
  }
  CSettings settings;
  CMyIniFileMem ini;
  std::unique_ptr<LogicBlockRecord> rec = std::make_unique<LogicBlockRecord>();
};

TEST_F(LogicRecordIni, DefaultsOfAMinimalSection) {
  ASSERT_EQ(Read("[Control_2]\nUseIt=1\n", 2), 1);
  EXPECT_EQ(rec->Active, 1);
  EXPECT_EQ(rec->W, 200);
  EXPECT_EQ(rec->H, 200);
  EXPECT_EQ(rec->X, 0);
  EXPECT_EQ(rec->UseValueOutOn, 1);
  EXPECT_EQ(rec->UseValueOutOff, 1);
  EXPECT_EQ(rec->Id, 0);
  EXPECT_FALSE(ini.IsChanged());  // a read never marks the file for saving
}

// With UseIt=0 the reader returns 0 and leaves the record cleared, so the Typ set beforehand is
// gone and Typ=7 and Name are not taken. The second read asks for block 1, whose section is
// absent.
TEST_F(LogicRecordIni, UseItZeroOrMissingSectionReadsNothingMore) {
  rec->Typ = 5;
  EXPECT_EQ(Read("[Control_0]\nUseIt=0\nTyp=7\nName=x\n", 0), 0);
  EXPECT_EQ(rec->Typ, 0);
  EXPECT_EQ(rec->Active, 0);
  EXPECT_EQ(rec->Name[0], '\0');
  EXPECT_EQ(Read("[Control_0]\nUseIt=1\n", 1), 0);
}

TEST_F(LogicRecordIni, ValuesUnitsAndLimits) {
  // A one-unit table, so that names can resolve. "temp" copies its address and type, while "#21.5"
  // and the unknown "nowhere" keep their names with a zero type and zero address.
  std::vector<EibUnit> units(1);
  EibUnit_Clear(units[0]);
  EibUnit_Set_Name(units[0], "temp");
  units[0].Addr_Write[0] = 3;
  units[0].Eis_Typ = 5;
  settings.m_eib_units.Replace(std::move(units));
  const std::string long_name(300, 'n');
  // Zykl and Param use a decimal comma, read as 2.5 and 0.25, and the 300-character name is cut to
  // 254.
  ASSERT_EQ(Read("[Control_0]\nUseIt=1\nTyp=6\nTypLogic=3\nZykl=2,5\nName=" + long_name +
                     "\nEibUnitIn_0=temp\nEibUnitIn_1=#21.5\nEibUnitOut_15=nowhere\nEibUnitSperre=temp\n"
                     "InvertInput_3=1\nInvertOutput_15=1\nParam_15=0,25\nActive=0\n",
                 0),
            1);
  EXPECT_EQ(rec->Typ, 6);
  EXPECT_EQ(rec->TypLogic, 3);
  EXPECT_DOUBLE_EQ(rec->Zykl, 2.5);
  EXPECT_EQ(std::string(rec->Name), long_name.substr(0, 254));
  EXPECT_EQ(rec->EibUnitIn[0].Addr_Write[0], 3);
  EXPECT_EQ(rec->EibUnitIn[0].Eis_Typ, 5);
  EXPECT_STREQ(rec->EibUnitIn[1].Name, "#21.5");
  EXPECT_EQ(rec->EibUnitIn[1].Eis_Typ, 0);
  EXPECT_STREQ(rec->EibUnitOut[15].Name, "nowhere");
  EXPECT_EQ(rec->EibUnitOut[15].Addr_Write[0], 0);
  EXPECT_EQ(rec->EibUnitSperre.Eis_Typ, 5);
  EXPECT_EQ(rec->InvertInput[3], 1);
  EXPECT_EQ(rec->InvertOutput[15], 1);
  EXPECT_DOUBLE_EQ(rec->Param[15], 0.25);
  EXPECT_EQ(rec->Active, 0);
  EXPECT_DOUBLE_EQ(rec->ValueIn[1], 0.0);  // the run-time part stays zero
}

TEST_F(LogicRecordIni, WriteThenReadGivesTheSameConfiguration) {
  auto src = std::make_unique<LogicBlockRecord>();
  LogicBlockRecord_Clear(*src);
  src->Typ = 68;
  src->Active = 1;
  src->Zykl = 1.5;
  std::strcpy(src->Name, "Pulse");
  std::strcpy(src->EibUnitIn[2].Name, "#3");
  src->InvertOutput[1] = 1;
  src->Param[4] = -2.5;
  src->W = 10;
  src->H = 20;
  src->UseValueOutOff = 0;
  CMyIniFileMem out;
  // Writing marks the source as used (UseIt becomes 1), which is what lets the read below take the
  // section.
  Write_Logic_Control(4, out, *src);
  EXPECT_EQ(src->UseIt, 1);
  ASSERT_EQ(Read_Logic_Control(settings, 4, out, *rec), 1);
  EXPECT_EQ(rec->Typ, 68);
  EXPECT_DOUBLE_EQ(rec->Zykl, 1.5);
  EXPECT_STREQ(rec->Name, "Pulse");
  EXPECT_STREQ(rec->EibUnitIn[2].Name, "#3");
  EXPECT_EQ(rec->InvertOutput[1], 1);
  EXPECT_DOUBLE_EQ(rec->Param[4], -2.5);
  EXPECT_EQ(rec->W, 10);
  EXPECT_EQ(rec->H, 20);
  EXPECT_EQ(rec->UseValueOutOff, 0);
}

}  // namespace
