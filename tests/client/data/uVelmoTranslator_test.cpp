#include "client/data/uVelmoTranslator.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

const fs::path kReleaseFile = fs::path(ORVEX_SOURCE_DIR) / "data/vocabulary.txt";

struct Case {
  const char* text;
  const char* country;
  const char* expected;
};

void RunTable(const TVelmoTranslator& translator, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.country);
    EXPECT_EQ(translator.Translate(c.text, c.country), c.expected);
  }
}

TEST(VelmoTranslator, ReleaseVocabularyTranslatesForEachCountry) {
  TVelmoTranslator translator(TVocabulary::LoadFromFile(kReleaseFile));
  RunTable(translator,
           {
               {"Teléfonos:", "CL", "Fonos:"},
               {"CUIT", "CL", "R.U.T."},
               {"cuit", "CL", "R.U.T."},  // a dotted term is always in capitals
               {"Hola mundo, (nada) aquí", "CL", "Hola mundo, (nada) aquí"},
               {"Elija la Provincia.", "CL", "Elija la Región."},
               {"Provincia.", "CL", "Región."},
               {"PROVINCIAS", "CL", "REGIONES"},
               {"provincias y localidad", "CL", "regiones y ciudad"},
               {"Localidad\r\nProvincias", "CL", "Ciudad\r\nRegiones"},
               {"ObraSocial", "CL", "Isapre"},
               {"ObraSocial", "AR", "Obra social"},  // rule 6 lowers the rest of the term
               {"ObraSocial", "", "Obra social"},
               {"SAC", "CL", "AGUINALDO"},
               {"Sac", "CL", "Aguinaldo"},
               {"desde_$", "CL", "desde $"},
               {"DESDE_$", "AR", "DE MáS DE $"},  // whole-term capitals touch only a-z
               {"Recibo_de_haberes", "CL", "Liq. de remuneraciones"},
               {"##-########-#;1;", "CL", "###.###.###-c;1;"},  // no letter: the term as written
               {"_TextoMsgIndicesCl", "CL",
                " y en los parámetros de Sueldos para el certificado de renta"},
               {"Ver_TextoMsgIndicesCl", "CL", "Ver_TextoMsgIndicesCl"},
               {"_TextoMsgIndicesCl", "AR", ""},
               {"TELéFONOS", "CL", "Fonos"},      // é is a lower-case letter
               {"TELÉFONOS", "CL", "TELÉFONOS"},  // É is not é: no key matches
               {"Mopre", "CL", "Mopre"},          // a key whose terms come with the product
               {"", "CL", ""},
               {"Provincias ", "CL", "Regiones "},
           });
}

TVocabulary Custom() {
  return TVocabulary::Parse(
      "producto \"Velmo\"\n"
      "\"A.R.T.\" | \"aseguradora\" | \"mutual\"\n"
      "\"X.Y.\" | \"índice\" | \"índice\"\n"
      "\"Region\" | \"área\" | \"ámbito\"\n"
      "\"Dravo\" | \"VELMO\" | \"velmo\"\n"
      "\"Fin\" | \"final   \" | \"término  \"\n"
      "\"_VelmoX\" | \"MiProducto\" | \"MiProducto\"\n",
      "prueba");
}

TEST(VelmoTranslator, CaseRulesFollowTheWord) {
  TVelmoTranslator translator(Custom());
  RunTable(translator, {
                           {"A.R.T.", "AR", "Aseguradora"},  // dotted word, first of the text
                           {"Ver A.R.T.", "AR",
                            "Ver aseguradora"},  // dotted word elsewhere: the term as written
                           {"a.r.t.", "CL", "Mutual"},
                           {"X.Y.", "AR", "índice"},    // rule 3 raises only a-z
                           {"Region", "CL", "Ámbito"},  // rule 6 raises á é í ó ú too
                           {"REGION", "CL", "áMBITO"},
                           {"region", "AR", "área"},
                           {"Dravo", "AR", "Velmo"},  // product name in its own form
                           {"DRAVO", "CL", "Velmo"},
                           {"VELMO", "CL", "Velmo"},
                           {"Fin.", "AR", "Final."},  // trailing blanks go before the dot returns
                           {"_velmox", "AR", "MiProducto"},
                           {"9Region", "AR", "9Region"},
                       });
}

TEST(VelmoTranslator, WordsSplitAtTheFirstSeparator) {
  TVelmoTranslator translator(Custom());
  EXPECT_EQ(translator.Translate("(Region),Region:Region\r\nRegion Region", "CL"),
            "(Ámbito),Ámbito:Ámbito\r\nÁmbito Ámbito");
  EXPECT_EQ(translator.Translate("Region\rRegion\n", "CL"),
            "Region\rRegion");  // CR or LF alone are no separators
}

TEST(VelmoTranslator, VocabularyFileErrorsNameTheLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"Cuit\" | \"C.U.I.T.\n", "línea 1: falta la comilla de cierre"},
      {"# x\n\"Cuit\" | \"C.U.I.T.\"\n", "línea 2: se espera"},
      {"Cuit | \"a\" | \"b\"\n", "línea 1: se espera"},
      {"\"\" | \"a\" | \"b\"\n", "línea 1: clave vacía"},
      {"\"Cuit\"\n\"CUIT\" | \"a\" | \"b\"\n", "línea 2: clave repetida: CUIT"},
      {"producto Velmo\n", "línea 1: se espera"},
      {"\"Cu\xFFit\"\n", "no está en UTF-8"},
  };
  for (const auto& [text, reason] : cases) {
    try {
      TVocabulary::Parse(text, "vocab.txt");
      ADD_FAILURE() << "accepted: " << text;
    } catch (const EVocabulary& e) {
      EXPECT_NE(std::string(e.what()).find("Vocabulario vocab.txt"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
}

TEST(VelmoTranslator, InstalledDataIsFoundBelowTheRoot) {
  test::TempRoot root;
  EXPECT_EQ(TVocabulary::DefaultDataFile(), root.path() / "opt/Orvex/Compartido/vocabulary.txt");
  EXPECT_EQ(TVelmoTranslator::FromInstalledData().Translate("Provincias.", "CL"), "Provincias.");
  test::WriteFile(TVocabulary::DefaultDataFile(), test::ReadFile(kReleaseFile));
  fs::permissions(TVocabulary::DefaultDataFile(), fs::perms(0644));
  EXPECT_EQ(TVelmoTranslator::FromInstalledData().Translate("Provincias.", "CL"), "Regiones.");
}

}  // namespace
}  // namespace orvex
