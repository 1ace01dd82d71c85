#include "update/uVentanaTerminal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

#include "update/uUpdate.h"

namespace orvex {
namespace {

std::atomic<bool> g_interrupted{false};

void OnInterrupt(int) { g_interrupted = true; }

}  // namespace

TVentanaTerminal::TVentanaTerminal(bool express, std::ostream& out)
    : TVentanaProgreso(express), out_(out) {}

void TVentanaTerminal::ShowStepTitle(const std::string& text) {
  last_tenth_ = -1;
  out_ << text << std::endl;
}

void TVentanaTerminal::ShowBytes(uint64_t done, uint64_t total) {
  if (total == 0) return;
  // One line per tenth, so that a log of the run stays short.
  const int tenth = static_cast<int>(done * 10 / total);
  if (tenth == last_tenth_) return;
  last_tenth_ = tenth;
  out_ << "  " << tenth * 10 << "% (" << done << "/" << total << ")" << std::endl;
}

bool TVentanaTerminal::CancelRequested() { return g_interrupted.load(); }

void TVentanaTerminal::MostrarFinal(const std::string& label) { out_ << label << std::endl; }

void TVentanaTerminal::MostrarResultado(const std::string& errores) {
  out_ << kSinTerminarCorrectamente << "\n" << errores << std::flush;
}

std::optional<std::string> LeerCarpeta(std::istream& in, std::ostream& out) {
  out << kPreguntaCarpeta << std::flush;
  std::string line;
  if (!std::getline(in, line) || line.empty()) return std::nullopt;
  return line;
}

void UsarVentanaTerminal() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  action.sa_flags = SA_RESETHAND;  // a second interrupt ends the program
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  TUpdateAdministrator::SetFabricaVentana([](const std::string& hl) {
    return std::make_unique<TVentanaTerminal>(EsUpdateExpress(hl), std::cerr);
  });
  TUpdateAdministrator::SetElegirCarpeta([]() -> std::optional<std::string> {
    if (!isatty(STDIN_FILENO)) return std::nullopt;
    return LeerCarpeta(std::cin, std::cerr);
  });
}

}  // namespace orvex
