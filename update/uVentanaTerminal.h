// The progress window of the update administrator on a terminal, until the
// wizard comes: step titles, transfer progress, the finish line and the
// failed files are written to a stream (standard error); an interrupt
// (Ctrl+C) is the wizard's Cancel, a second one ends the program. The folder
// choice reads one line from standard input when it is a terminal.
//
// Thread rule: the program's main thread; the interrupt only sets a flag.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "update/uUpdateAdministrator.h"

namespace orvex {

// The prompt of the folder choice.
inline constexpr const char* kPreguntaCarpeta = "Carpeta de actualización (vacío para cancelar): ";
// The result window's header.
inline constexpr const char* kSinTerminarCorrectamente =
    "No fue posible terminar correctamente la actualización.";

class TVentanaTerminal : public TVentanaProgreso {
 public:
  TVentanaTerminal(bool express, std::ostream& out);
  void ShowStepTitle(const std::string& text) override;
  void ShowBytes(uint64_t done, uint64_t total) override;
  bool CancelRequested() override;
  void MostrarFinal(const std::string& label) override;
  void MostrarResultado(const std::string& errores) override;

 private:
  std::ostream& out_;
  int last_tenth_ = -1;
};

// Reads a folder from `in` after writing the prompt to `out`; nullopt on an
// empty line or the end of the input.
std::optional<std::string> LeerCarpeta(std::istream& in, std::ostream& out);

// Makes the terminal window and folder choice the process's, and Ctrl+C the
// Cancel.
void UsarVentanaTerminal();

}  // namespace orvex
