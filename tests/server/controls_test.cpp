// Panel controls and linked addresses through real dialog files: which
// controls the pass reads, and which written telegrams a linking control
// copies into the units of its other addresses.
#include "server/controls.h"

#include "foundation/process_flags.h"
#include "tests/server/transfer_fixture.h"
#include "tests/support/release_level.h"

namespace {

// Counts calls of the reread hook that the fixture installs; the tests compare it against the
// number of Read_Controls passes they made.
int g_rereads = 0;
void Count_Reread() { ++g_rereads; }

class ControlsTest : public qvtest::TransferTest {
 protected:
  // Linking is switched on through TestLinkedAddress and the old value is kept for the destructor.
  // The four units come back from Values() in this order; "B" and "B copy" share address 1/1/2, so
  // one write to that address is expected in both.
  ControlsTest() {
    saved_linked = g_settings.m_eibd_config.Get()->TestLinkedAddress;
    g_settings.m_eibd_config.Edit([&](auto& c) { c.TestLinkedAddress = 1; });
    Reinit_Pause = false;
    g_rereads = 0;
    Set_Controls_Reread_Hook(&Count_Reread);
    g_settings.m_eib_units.Replace({qvtest::ServerCoreTest::Unit("A", 1, 1, 1, 1),
                                    qvtest::ServerCoreTest::Unit("B", 1, 1, 2, 1),
                                    qvtest::ServerCoreTest::Unit("B copy", 1, 1, 2, 1),
                                    qvtest::ServerCoreTest::Unit("C", 1, 1, 3, 1)});
  }
  // Linking is switched off before the last Read_Controls pass, which still runs with the counting
  // hook set. The saved setting is restored only after that.
  ~ControlsTest() override {
    g_settings.m_eibd_config.Edit([&](auto& c) { c.TestLinkedAddress = 0; });
    Read_Controls();
    Set_Controls_Reread_Hook(nullptr);
    g_settings.m_eibd_config.Edit([&](auto& c) { c.TestLinkedAddress = saved_linked; });
    g_settings.m_eib_units.Clear();
    Reinit_Pause = false;
  }
  // For example, Control(0, 1, "A", "B") gives
  // "[Control_0]\nUseIt=1\nTyp=1\nEib_Unit_Name=A\nEib_Unit_Name_1=B\n". A use of 0 writes
  // UseIt=0.
  static std::string Control(int n, int typ, const char* unit0, const char* unit1, int use = 1) {
    return "[Control_" + std::to_string(n) + "]\nUseIt=" + std::to_string(use) + "\nTyp=" + std::to_string(typ) +
           "\nEib_Unit_Name=" + unit0 + "\nEib_Unit_Name_1=" + unit1 + "\n";
  }
  // The first value byte of every unit, in table order.
  static std::vector<int> Values() {
    std::vector<int> v;
    g_settings.m_eib_units.For_Each([&](const EibUnit& u) { v.push_back(u.Value[0]); });
    return v;
  }
  // The first data byte 0x5a is what a copied value leaves in Values(), where every unit was reset
  // to 0.
  static TelegramRecord Write_To(int sub, uint8_t cmd = CMD_WRITE) {
    TelegramRecord t = qvtest::ServerCoreTest::Tgm(cmd, 1, 1, sub, 1);
    t.data[0] = 0x5a;
    return t;
  }
  int32_t saved_linked;
};

// Types 1 and 31 link, and only CMD_WRITE copies. The write to 1/1/2 (the second slot) also fills
// A, so copying goes both ways. With "Unknown" in the second slot, only A, the written address
// itself, changes.
TEST_F(ControlsTest, LinkingControlCopiesWrittenValueToItsOtherAddresses) {
  struct Case {
    int typ;
    const char* unit1;
    uint8_t cmd;
    int sub;
    std::vector<int> after;  // A, B, B copy, C
  } cases[] = {
      {1, "B", CMD_WRITE, 1, {0x5a, 0x5a, 0x5a, 0}},
      {31, "B", CMD_WRITE, 2, {0x5a, 0x5a, 0x5a, 0}},
      {1, "B", CMD_RESPONSE, 1, {0, 0, 0, 0}},
      {1, "B", CMD_READ, 1, {0, 0, 0, 0}},
      {1, "B", CMD_WRITE, 3, {0, 0, 0, 0}},        // not an address of the control
      {5, "B", CMD_WRITE, 1, {0, 0, 0, 0}},        // not a linking type
      {1, "Unknown", CMD_WRITE, 1, {0x5a, 0, 0, 0}},  // slot without a unit: EIS type 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.typ) + " " + c.unit1 + " " + std::to_string(c.cmd) + " " + std::to_string(c.sub));
    // Reset before each case, so a copy from the previous case cannot pass the next check.
    g_settings.m_eib_units.Update_All([](EibUnit& u) { u.Value[0] = 0; });
    // Page 0 is overwritten with a single section, which is why the pass must find exactly one
    // control.
    Write("config_default/quorvan_dlg_0.ini", Control(0, c.typ, "A", c.unit1));
    Read_Controls();
    ASSERT_EQ(Control_List_Size(), 1u);
    Update_Linked_Addresses(Write_To(c.sub, c.cmd));
    EXPECT_EQ(Values(), c.after);
  }
}

// A write is not copied while Reinit_Pause is set, nor after TestLinkedAddress drops to 0. A pass
// with linking off still calls the reread hook once.
TEST_F(ControlsTest, NothingLinksWhileSwitchedOffOrPaused) {
  Write("config_default/quorvan_dlg_0.ini", Control(0, 1, "A", "B"));
  Read_Controls();
  Reinit_Pause = true;
  Update_Linked_Addresses(Write_To(1));
  Reinit_Pause = false;
  EXPECT_EQ(Values(), (std::vector<int>{0, 0, 0, 0}));

  g_settings.m_eibd_config.Edit([&](auto& c) { c.TestLinkedAddress = 0; });
  Update_Linked_Addresses(Write_To(1));
  EXPECT_EQ(Values(), (std::vector<int>{0, 0, 0, 0}));
  const int before = g_rereads;
  Read_Controls();
  EXPECT_EQ(g_rereads, before + 1);
  if (!qvtest::kRelease5308) {
    EXPECT_EQ(Control_List_Size(), 0u);
    EXPECT_EQ(log.Count("SVR::READ CONTROLS"), 2);  // the first pass only
  }
}

// Page 0 has ten sections, and section 4 has UseIt=0, so only sections 0 to 3 are read (four of
// type 1). Page 1 adds two of type 2. dlg_2 is missing, so page 3's type 3 is never read, giving
// {1,1,1,1,2,2}. One pass calls the hook once.
TEST_F(ControlsTest, PassStopsAtTheFirstMissingFileAndTheFirstUnusedSection) {
  std::string page0;
  for (int n = 0; n < 10; ++n) page0 += Control(n, 1, "A", "B", n == 4 ? 0 : 1);
  Write("config_default/quorvan_dlg_0.ini", page0);
  Write("config_default/quorvan_dlg_1.ini", Control(0, 2, "C", "") + Control(1, 2, "C", ""));
  Write("config_default/quorvan_dlg_3.ini", Control(0, 3, "C", ""));
  Read_Controls();
  std::vector<int> types;
  For_Each_Control([&](const PanelControl& c) { types.push_back(c.Typ); });
  EXPECT_EQ(types, (std::vector<int>{1, 1, 1, 1, 2, 2}));
  EXPECT_EQ(g_rereads, 1);
}

}  // namespace
