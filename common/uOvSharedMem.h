// The client's presence markers. At start-up the client publishes, for the
// life of its process, that a client runs in the user's session, that it is
// a client of this generation, and which user it serves; from the markers
// that were there before, it decides whether it may run.
//
// Markers are blocks of USharedMem.h, so they are per user (the runtime
// folder is the user's alone) and vanish with the process that holds them.
// Called from the client's main thread at start-up.
#pragma once

#include <string>

namespace orvex {

// The markers, 64-byte blocks.
inline constexpr const char* kMarcaCliente = "Local\\VELMO_CLIENT";
inline constexpr const char* kMarcaClienteExt = "Local\\VELMO_CLIENT_EXT";
inline constexpr const char* kMarcaClienteUsuario = "Local\\VELMO_CLIENT_";  // + user
inline constexpr int kTamanoMarca = 64;

// Shown when a client of an older generation runs in the session.
inline constexpr const char* kCierreControlador =
    "Cierre el controlador del sistema que se está ejecutando y vuelva a ejecutar esta opción";

// Publishes the markers of a client serving `user` and keeps them until
// LiberaSharedMemParaVelmo or the end of the process. True when the client
// may go on running: false when the same user's client already runs (no
// message), or when only an older client runs (after showing
// kCierreControlador through Ui()). Throws ESharedMemory, after logging it,
// when a marker cannot be made; the markers made before it stay held.
bool IniSharedMemParaVelmo(const std::string& user);

// Releases the markers IniSharedMemParaVelmo published in this process.
void LiberaSharedMemParaVelmo();

}  // namespace orvex
