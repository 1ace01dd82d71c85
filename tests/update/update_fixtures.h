// Pieces the update tests share: a source that breaks mid-download, the
// digest of a published file and the columns of a published file list.
#pragma once

#include <string>

#include "platform/data/recordset.h"
#include "update/digest.h"

namespace orvex::test {

// An HTTP server (python3 -c <this> <port>) that announces a whole archive,
// sends a little of it and hangs up; digest files it does not have.
inline constexpr const char* kHttpThatHangsUp = R"(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', int(sys.argv[1])))
s.listen(8)
while True:
    c, _ = s.accept()
    request = c.recv(65536)
    if b'.sha256' in request.split(b'\r\n')[0]:
        c.sendall(b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
    else:
        c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n' + b'x' * 1000)
    c.close()
)";

// The digest an update source publishes for `bytes`, in hexadecimal.
inline std::string Sha256Of(const std::string& bytes) {
  Sha256Stream hash;
  hash.Update(bytes.data(), bytes.size());
  return hash.HexDigest();
}

// The columns of "Files.rs" the update engine reads, in the published order:
// thirteen texts, then NumeroModulo and MinimaFechaSoportada.
inline void AppendFileListFields(Recordset& list) {
  for (const char* field : {"TipoGrupo", "DIRECTORIORAIZCLIENTE", "DIRECTORIOCLIENTE", "DIRECTORIOSERVER",
                            "NOMBREARCHIVOCOMP", "NOMBREARCHIVO", "REGISTRABLE", "TipoVerificacionVersion",
                            "MinimaVersionSoportada", "EsServicio", "NombreServicio", "Ejecutar",
                            "ParametrosEjecucion"}) {
    list.AppendField(field, adVarWChar, 100);
  }
  list.AppendField("NumeroModulo", adInteger);
  list.AppendField("MinimaFechaSoportada", adDate);
}

}  // namespace orvex::test
