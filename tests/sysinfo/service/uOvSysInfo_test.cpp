// The information store over the installation keys: lists, server and client
// texts, typed writes.
#include "sysinfo/service/uOvSysInfo.h"

#include <gtest/gtest.h>

#include "common/uOvApplication.h"
#include "tests/sysinfo/service/store_fixture.h"

namespace orvex::test {
namespace {

class InstallationsTest : public StoreTest {
 protected:
  InstallationsTest() {
    InstallPlatform1001(TOvApplication::GetTerminalName());
    InstallOther1002();
    // 1003: only the client, of the platform; 1004 is not on this machine.
    Dravo("1003", "Cliente", S("PRESENTE"));
    Dravo("1003", "PlataformaCliente", S("3"));
    Dravo("1004", "Servidor", S("AUSENTE"));
    Dravo("1004", "Cliente", S(""));
  }
};

TEST_F(InstallationsTest, ListsByTypeSystem) {
  struct Case {
    int type_system;
    std::string servers, clients;
  } cases[] = {
      {0, "1001\r\n", "1001\r\n1003\r\n"},
      {1, "1002\r\n", "1002\r\n"},
      {2, "1001\r\n1002\r\n", "1001\r\n1002\r\n1003\r\n"},
      {5, "", ""},
      {-1, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TOvSysInfo::GetServers(c.type_system), c.servers) << c.type_system;
    EXPECT_EQ(TOvSysInfo::GetClients(c.type_system), c.clients) << c.type_system;
  }
}

TEST_F(InstallationsTest, UnknownKeyIsAnErrorText) {
  EXPECT_EQ(TOvSysInfo::GetServer("9999", 0),
            "SysInfoException=No existe información para la llave 9999\r\n");
  EXPECT_EQ(TOvSysInfo::GetClient("9999", "", 3),
            "SysInfoException=No existe información para la llave 9999\r\n");
  // 1003 has a client but no server here.
  EXPECT_EQ(TOvSysInfo::GetServer("1003", 0),
            "SysInfoException=No existe información para la llave 1003\r\n");
  // A key whose client part is not on this machine has no client record.
  Dravo("1006", "Servidor", S("PRESENTE"));
  Dravo("1006", "Cliente", S("AUSENTE"));
  EXPECT_EQ(TOvSysInfo::GetClient("1006", "", 0),
            "SysInfoException=No existe información para la llave 1006\r\n");
}

TEST_F(InstallationsTest, PlatformServerText) {
  std::vector<std::string> expected = {
      "ConfigDir=/cfg/",
      "CountryCustomization=CL",
      "Description=Empresa Uno",
      "DirComunes=",
      "HLMachine=SRV1",
      "MonoUsuario=True",
      "PlataformaServer=Velmo",
      "ServerSystemDir=/srv/sys/",
      "ServerVersion=5.1",
      "SystemDir=/opt/sys/",
      "TipoSistema=ERP",
      "HlNumber=1001",
      "NombreShareCarpetaSistema=",
      "NombreShareCarpetaInstaladorCliente=",
      "NombreShareCarpetaUpdate=",
      // the other values of the management key, by name
      "Categoria=A",
      "Cliente=Presente",
      "ClientVersion=5.0",
      "PlataformaCliente=3",
      "Servidor=PRESENTE",
      "HotFixNumber=H1|H2",  // the management key has none: the platform key's, at the end
      // the platform key
      "HLServer=" + TOvApplication::GetTerminalName(),
      "Category=Cat1",
      "COMP_USARROLES=True",
      "COMP_USUARIOINTERACTIVO=False",
      "ConnectionStream=01AB",
      "CountryCode=56",
      "DictionaryDomainId=D1",
      "DictionaryName=dic",
      "DictionaryServer=" + Root() + "/dict.db",
      "DictionaryTypeDB=SQLITE",
      "DictionaryUserName=sa",
      "Port=2006",
      "SystemMode=1",
      "Binario=",
      "ZExtra=7",
  };
  EXPECT_EQ(Lines(TOvSysInfo::GetServer("1001", 0)), expected);
  // "Port" was missing: its default is now stored.
  EXPECT_EQ(Read(kVelmoTree + "1001", "Port"), N(2006));
  // Any other option is the server data too.
  EXPECT_EQ(TOvSysInfo::GetServer("1001", 7), TOvSysInfo::GetServer("1001", 0));
}

TEST_F(InstallationsTest, OtherServerTextJoinsHotFixLines) {
  std::vector<std::string> expected = {
      "ConfigDir=" + Root() + "/cfg1002/",
      "CountryCustomization=",
      "Description=Empresa Dos",
      "DirComunes=",
      "HLMachine=",
      "MonoUsuario=False",  // only exactly "S" is true
      "PlataformaServer=DRAVO",
      "ServerSystemDir=",
      "ServerVersion=",
      "SystemDir=",
      "TipoSistema=",
      "HlNumber=1002",
      "NombreShareCarpetaSistema=",
      "NombreShareCarpetaInstaladorCliente=",
      "NombreShareCarpetaUpdate=",
      "Cliente=PRESENTE",
      "HotFixNumber=A|B",
      "PlataformaCliente=2",
      "Servidor=PRESENTE",
  };
  EXPECT_EQ(Lines(TOvSysInfo::GetServer("1002", 0)), expected);
}

TEST_F(InstallationsTest, PlatformClientText) {
  std::string wrk = DataFolder() + "1001/Wrk/";
  std::vector<std::string> expected = {
      "HLNumber=1001",
      "Categoria=A",
      "ClientVersion=5.0",
      "DirComunes=",
      "ConfigDir=/cfg/",
      "CountryCustomization=CL",
      "Description=Dravo Velmo",  // the Client subkey's, in the place of the first
      "HLMachine=SRV1",
      "SystemVersion=5.0",
      "PlataformaCliente=VELMO",
      "SystemDir=/opt/sys/",
      "TipoSistema=ERP",
      "Cliente=Presente",
      "MonoUsuario=S",
      "PlataformaServer=Velmo",
      "ServersystemDir=/srv/sys",
      "ServerVersion=5.1",
      "Servidor=PRESENTE",
      "AdminApp=",
      "AdminExist=False",
      "AuditEvents=7",
      "CompressedComm=False",
      "DataCompList=SRV1",
      "DataCompName=SRV1",
      "DataConnType=2",
      "DataPort=2006",
      "DataTimeout=60000",
      "LookUpCompName=SRV1",
      "LookUpConnType=2",
      "LookupPort=2006",
      "LookUpTimeout=60000",
      "ReportCompName=SRV1",
      "ReportConnType=2",
      "ReportPort=2006",
      "ReportTimeout=60000",
      "ServerGUID={6C7C52C4-623D-11D3-8D8C-00002161471E}",
      "ServerName=Velmo_ServerManager.VelmoSession",
      "StartUpLaunch=False",
      "DravoIniFromFile=False",
      "UniqueConnection=True",
      "UpdateExpress=1",
      "ExtraClient=x",
      "WorkingDir=" + wrk,
  };
  EXPECT_EQ(Lines(TOvSysInfo::GetClient("1001", "MYDOM\\ANA", 0)), expected);
  EXPECT_EQ(Read(kVelmoTree + "1001\\Client", "DataPort"), N(2006));
  EXPECT_TRUE(std::filesystem::is_directory(wrk));
}

TEST_F(InstallationsTest, OtherClientText) {
  std::vector<std::string> expected = {
      "HLNumber=1002",
      "Categoria=",
      "ClientVersion=",
      "DirComunes=",
      "ConfigDir=" + Root() + "/cfg1002/",
      "CountryCustomization=",
      "Description=Empresa Dos",
      "HLMachine=",
      "SystemVersion=",
      "PlataformaCliente=DRAVOSQL",
      "SystemDir=",
      "TipoSistema=",
      "Cliente=PRESENTE",
      "HotFixNumber=A|B",  // a value's line breaks never split the text
      "MonoUsuario=s",
      "PlataformaServer=DRAVO",
      "Servidor=PRESENTE",
      "WorkingDir=" + DataFolder() + "1002/Wrk/",
  };
  EXPECT_EQ(Lines(TOvSysInfo::GetClient("1002", "", 0)), expected);
}

TEST_F(InstallationsTest, ClientPlatformNames) {
  struct Case {
    std::string value, line;
  } cases[] = {
      {"1", "PlataformaCliente=DRAVOCB"},
      {"2", "PlataformaCliente=DRAVOSQL"},
      {"x", "PlataformaCliente=DRAVOSQL"},  // not a number counts as 2
      {"7", "PlataformaCliente=7"},         // no mapped line: the raw value follows
  };
  for (const Case& c : cases) {
    Dravo("1002", "PlataformaCliente", S(c.value));
    std::vector<std::string> lines = Lines(TOvSysInfo::GetClient("1002", "", 0));
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.value;
  }
}

TEST_F(InstallationsTest, MissingPlatformKeysAreErrorTexts) {
  Dravo("1005", "Servidor", S("PRESENTE"));
  Dravo("1005", "Cliente", S("PRESENTE"));
  Dravo("1005", "PlataformaServer", S("VELMO"));
  Dravo("1005", "PlataformaCliente", S("3"));
  EXPECT_EQ(TOvSysInfo::GetServer("1005", 0),
            "SysInfoException=Error en GetServer, con el detalle : (Llave 1005 no encontrada)\r\n");
  Velmo("1005", "HLServer", S("X"));
  EXPECT_EQ(TOvSysInfo::GetClient("1005", "", 0),
            "SysInfoException=Error en llave 1005. GetClient, con el detalle : "
            "(Llave \\Software\\Orvex\\Velmo\\1005\\Client no encontrada)\r\n");
}

TEST_F(InstallationsTest, SetClientWritesTypedValuesThatExist) {
  VelmoClient("1001", "StartUpLaunch", N(0));
  EXPECT_TRUE(TOvSysInfo::SetClient("1001", "ANA",
                                    "AuditEvents=<N>15\r\n"
                                    "NoExiste=<S>x\r\n"
                                    "StartUpLaunch=True<B>\r\n"
                                    "Description=Nueva\r\n"));
  EXPECT_EQ(Read(kVelmoTree + "1001\\Client", "AuditEvents"), N(15));
  EXPECT_EQ(Read(kVelmoTree + "1001\\Client", "StartUpLaunch"), N(1));
  EXPECT_EQ(Read(kDravoTree + "1001", "Description"), S("Nueva"));
  EXPECT_FALSE(Read(kVelmoTree + "1001\\Client", "Description"));  // never created
  EXPECT_FALSE(Read(kVelmoTree + "1001\\Client", "NoExiste"));
  EXPECT_FALSE(Read(kDravoTree + "1001", "NoExiste"));
  EXPECT_FALSE(Read(kVelmoTree + "1001", "NoExiste"));
}

TEST_F(InstallationsTest, SetClientBadValueFailsButWritesTheRest) {
  EXPECT_FALSE(TOvSysInfo::SetClient("1001", "", "AuditEvents=<N>abc\r\nDataCompName=SRV9\r\n"));
  EXPECT_EQ(Read(kVelmoTree + "1001\\Client", "AuditEvents"), N(7));
  EXPECT_EQ(Read(kVelmoTree + "1001\\Client", "DataCompName"), S("SRV9"));
}

TEST_F(InstallationsTest, SetOnAKeyThatIsNotInstalledThrows) {
  EXPECT_THROW(TOvSysInfo::SetClient("9999", "", "A=1"), EOvSysInfo);
  EXPECT_THROW(TOvSysInfo::SetServer("9999", "", "A=1"), EOvSysInfo);
}

TEST_F(InstallationsTest, SetServerBinaryGoesToConnectionStream) {
  EXPECT_TRUE(TOvSysInfo::SetServer("1001", "", "ConnectionStream=<Y>0A0b0C\r\nServerVersion=5.2\r\n"));
  EXPECT_EQ(Read(kVelmoTree + "1001", "ConnectionStream"), RegValue::Binary({0x0A, 0x0B, 0x0C}));
  EXPECT_EQ(Read(kDravoTree + "1001", "ServerVersion"), S("5.2"));
  // Not hexadecimal: nothing written, false.
  EXPECT_FALSE(TOvSysInfo::SetServer("1001", "", "ConnectionStream=<Y>XYZ\r\n"));
  EXPECT_EQ(Read(kVelmoTree + "1001", "ConnectionStream"), RegValue::Binary({0x0A, 0x0B, 0x0C}));
  // A client never writes binary values.
  EXPECT_TRUE(TOvSysInfo::SetClient("1001", "", "ConnectionStream=<Y>FF\r\n"));
  EXPECT_EQ(Read(kVelmoTree + "1001", "ConnectionStream"), RegValue::Binary({0x0A, 0x0B, 0x0C}));
}

TEST_F(InstallationsTest, ExportOptions) {
  EXPECT_EQ(TOvSysInfo::GetClient("1001", "", 4), "");
  EXPECT_TRUE(TOvSysInfo::SetClient("1001", "",
                                    "ExpOption0=COM_Classname=Ov.Export<S>\r\n"
                                    "ExpOption1=\"COM_Classname=Mi Clase\"\r\n"
                                    "expoption2=COM_Classname=OV.EXPORT\r\n"));  // already there
  // In the order of the registry's subkeys, sorted by name.
  EXPECT_EQ(TOvSysInfo::GetClient("1001", "", 4),
            "ExpOption0=\"COM_Classname=Mi Clase\"\r\n"
            "ExpOption1=COM_Classname=Ov.Export\r\n");
  // Not a platform client: no export options.
  EXPECT_EQ(TOvSysInfo::GetClient("1002", "", 4), "");
}

}  // namespace
}  // namespace orvex::test
