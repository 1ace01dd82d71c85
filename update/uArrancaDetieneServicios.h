// TArrancaDetieneServiciosViaSysInfo: asks the system-information service to
// interrupt the product's server services before platform files are
// replaced, polls until it reports them interrupted, and releases them
// afterwards, all through TOvSysInfoGateWay (whose calls swallow their
// errors: an unreachable service reads as "not interrupted").
//
// TServiciosInterrumpidos keeps the promise that services once asked to
// stop are released on every path: it releases them when it goes, unless
// they were released already.
//
// Thread rule: the program's main thread; the waits block it between
// message pumps, so a press of "Cancelar" is seen once per poll.
#pragma once

#include <chrono>

#include "update/update_views.h"

namespace orvex {

class TArrancaDetieneServiciosViaSysInfo {
 public:
  TArrancaDetieneServiciosViaSysInfo() = delete;

  static constexpr int kMaxPolls = 60;
  static constexpr std::chrono::milliseconds kPollInterval{1000};
  static constexpr std::chrono::milliseconds kReleasePause{500};

  // Shows `window` ("Deteniendo servicios...") and waits for the
  // interruption; true when the services were interrupted.
  static bool DesactivarEjecucionDeServicios(TInterruptionView& window);
  // Asks for the interruption and, with a window, polls up to kMaxPolls
  // times, one interval apart, until the service reports it or Cancel is
  // pressed. Without a window it asks once and returns false at once.
  static bool PararServicios(TInterruptionView* window);
  // Shows `window` ("Iniciando servicios..."), releases the services and
  // waits kReleasePause.
  static void ActivarEjecucionDeServicios(TInterruptionView& window);
  // Releases the services without a window.
  static void LiberarServicios();

  // For tests: the wait between polls (kPollInterval when zero).
  static void SetPollIntervalForTests(std::chrono::milliseconds interval);
};

// Services interrupted for the life of the object: released when it goes,
// on every path, once an interruption was asked.
class TServiciosInterrumpidos {
 public:
  TServiciosInterrumpidos() = default;
  ~TServiciosInterrumpidos();
  TServiciosInterrumpidos(const TServiciosInterrumpidos&) = delete;
  TServiciosInterrumpidos& operator=(const TServiciosInterrumpidos&) = delete;

  // DesactivarEjecucionDeServicios; from here on the release is owed.
  bool Interrumpir(TInterruptionView& window);
  // PararServicios without a window; the release is owed as well.
  void PedirSinVentana();
  // Releases now (with the window), once.
  void Liberar(TInterruptionView& window);
  bool Pedida() const { return asked_; }

 private:
  bool asked_ = false;
  bool released_ = false;
};

}  // namespace orvex
