// The process-to-module table against the product's list, written here as
// the product publishes it: per module, processes and ranges.
#include "client/session/process_modules.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace orvex {
namespace {

// One module's entry in the published list: `count` is how many processes its text names once
// every range is expanded, so a typo in the text shows up as a count mismatch.
struct ModuleList {
  int module;
  size_t count;
  const char* processes;
};

// Rows keep the published order, grouped by module; the test sorts them by process itself, so the
// row order does not matter here.
const ModuleList kPublished[] = {
    {9, 49,
     "1004-1005, 1008-1009, 1011, 1017, 1024-1025, 1043, 1055, 1071, 1075, 1127, 1132-1134, 1138-1139, 1142, "
     "1283, 1320, 1322, 1326, 1331, 1336, 1341-1342, 1347, 1451, 1462, 1480, 1496-1498, 1503-1504, 1509, 1511, "
     "1519, 1522, 1526, 1533, 1538, 1544, 1548, 1550, 1552, 1554, 1558"},
    {8, 144,
     "1012-1013, 1031-1036, 1038-1039, 1041-1042, 1044-1045, 1051, 1058-1063, 1066-1067, 1070, 1074, 1078, "
     "1082-1084, 1086, 1089-1090, 1093, 1097-1098, 1102, 1105-1106, 1109, 1112-1114, 1117, 1121, 1123, 1136, "
     "1144-1145, 1148-1150, 1152, 1154-1155, 1188, 1245, 1273, 1296, 1299, 1323, 1343-1346, 1377, 1386-1387, "
     "1391, 1395, 1397, 1401, 1419-1420, 1434, 1436, 1440, 1446-1447, 1453-1454, 1457-1458, 1466, 1470, 1472, "
     "1474, 1479, 1501, 1507, 1524, 1535, 1537, 1539, 1556, 1560, 1569, 1576, 1584-1585, 1587, 1592, 1597, "
     "1683, 1706, 1711, 1809, 1829-1830, 1842, 1849, 1851, 1853, 1857, 1859, 1863, 1913, 1950, 2152, 2239, "
     "2247, 2252, 2271, 2279-2284, 2288, 2295, 2302, 2306, 2308, 2314, 2316, 2320-2321, 2325, 2335-2336, 2342, "
     "2369-2370, 2383"},
    {51, 17,
     "1015, 1417-1418, 1570-1571, 1590, 1593, 1595, 1714, 1727-1728, 1803, 1821, 1858, 2294, 2299, 2394"},
    {11, 46,
     "1016, 1020-1023, 1030, 1050, 1096, 1110, 1115, 1118, 1124-1125, 1366, 1443, 1467, 1515, 1517-1518, 1559, "
     "1575, 1588, 1598, 1614, 1622, 1630, 1634, 1638, 1640, 1648, 1656, 1660, 1668, 1678, 1696, 1707, 1729, "
     "1731, 1733, 1765, 1831-1832, 2162, 2264, 2289, 2291"},
    {6, 57,
     "1300, 1442, 1573, 1600-1601, 1610, 1618, 1626, 1642, 1646, 1652, 1664, 1670, 1684, 1688, 1692, 1697, "
     "1704-1705, 1722-1723, 1726, 1745-1748, 1750-1754, 1756, 1758, 1761-1764, 1766-1775, 1779, 1781, 1836, "
     "1856, 1945, 2154, 2156, 2223, 2290, 2339"},
    {10002, 1, "10157"},
    {10003, 6, "10262-10263, 10286, 12965-12966, 13018"},
    {10010, 1, "12806"},
};

// "a, b-c, ..." as the list of every process it names.
std::vector<int> Expand(const std::string& text) {
  std::vector<int> out;
  std::stringstream items(text);
  std::string item;
  // Items split on commas keep their leading space, which std::stoi skips; "1132-1134" yields
  // 1132, 1133 and 1134 (inclusive), and "1011" yields only 1011.
  while (std::getline(items, item, ',')) {
    const size_t dash = item.find('-');
    const int first = std::stoi(item.substr(0, dash));
    // With no dash, the item is a single process, first == last.
    const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
    for (int p = first; p <= last; ++p) out.push_back(p);
  }
  return out;
}

TEST(ProcessModulesTest, TheTableIsThePublishedListAscending) {
  // Process to module; std::map keeps processes ascending, which is the order the table must have.
  std::map<int, int> published;
  for (const ModuleList& list : kPublished) {
    std::vector<int> processes = Expand(list.processes);
    EXPECT_EQ(processes.size(), list.count) << "module " << list.module;
    // emplace fails when a process is already present, so a process listed under two modules, or
    // twice under one, is reported.
    for (int p : processes) EXPECT_TRUE(published.emplace(p, list.module).second) << p << " twice";
  }
  // 321 is the sum of the counts: 49 + 144 + 17 + 46 + 57 + 1 + 6 + 1.
  ASSERT_EQ(published.size(), 321u);
  std::span<const ProcessModule> table = ProcessModuleTable();
  ASSERT_EQ(table.size(), published.size());
  size_t i = 0;
  // Walks the map in ascending order alongside the table, so an unsorted, short or differing table
  // fails at the first row that disagrees.
  for (const auto& [process, module] : published) {
    EXPECT_EQ(table[i].process, process);
    EXPECT_EQ(table[i].module, module) << process;
    ++i;
  }
}

TEST(ProcessModulesTest, ModulesAreFoundByProcessAndUnknownProcessesGiveZero) {
  // Checks both ends of the table and processes just outside listed ones: 1003 and 1006 border the
  // range 1004-1005, 13019 lies past the last entry, and 0 and -1 lie below the first.
  const std::pair<int, int> cases[] = {
      {1004, 9}, {1005, 9}, {2383, 8}, {12806, 10010}, {13018, 10003},  // first, last, in between
      {1003, 0}, {1006, 0}, {13019, 0}, {0, 0}, {-1, 0},
  };
  for (auto [process, module] : cases) EXPECT_EQ(ModuleOfProcess(process), module) << process;
}

}  // namespace
}  // namespace orvex
