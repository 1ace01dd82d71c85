// ovappserver-double: the application-server double as a program, for
// scripts/run and for tests that drive the client from another process.
//
//   ovappserver-double [--port N] [--address A] [--fixture DIR] [--trace]
//                      [--fail METHOD=CODE] [--error METHOD=TEXT]
//                      [--delay METHOD=MS] [--drop METHOD]
//
// Without --fixture it serves the built-in sample (installation 1001). Once
// listening it prints "ovappserver-double: escuchando en A:PORT" on standard
// output; with --trace each call follows as a line "<connection> <class>.<method>"
// on standard error. The fault options apply to the next call of the method,
// once each, in the order given. SIGINT or SIGTERM end it.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/data/variant.h"
#include "tests/support/appserver/appserver_double.h"

namespace orvex {
namespace {

struct Options {
  std::string address = "127.0.0.1";
  uint16_t port = 2006;
  std::string fixture;
  bool trace = false;
  std::vector<std::pair<std::string, std::string>> orders;  // option, value
};

std::pair<std::string, std::string> Split(const std::string& value) {
  size_t eq = value.find('=');
  if (eq == std::string::npos || eq == 0) throw std::runtime_error("Se esperaba MÉTODO=VALOR: " + value);
  return {value.substr(0, eq), value.substr(eq + 1)};
}

uint16_t Port(const std::string& text) {
  int port = -1;
  try {
    port = Variant(text).ToInt32();
  } catch (const VariantError&) {
  }
  if (port < 0 || port > 65535) throw std::runtime_error("Puerto no válido: " + text);
  return static_cast<uint16_t>(port);
}

Options Parse(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--trace") {
      o.trace = true;
      continue;
    }
    if (i + 1 >= args.size()) throw std::runtime_error("Falta el valor de la opción " + a);
    const std::string& v = args[++i];
    if (a == "--port") {
      o.port = Port(v);
    } else if (a == "--address") {
      o.address = v;
    } else if (a == "--fixture") {
      o.fixture = v;
    } else if (a == "--fail" || a == "--error" || a == "--delay" || a == "--drop") {
      o.orders.emplace_back(a, v);
    } else {
      throw std::runtime_error("Opción desconocida: " + a);
    }
  }
  return o;
}

void ApplyOrders(AppServerDouble& server, const Options& o) {
  for (const auto& [option, value] : o.orders) {
    if (option == "--drop") {
      server.DropNext(value);
      continue;
    }
    auto [method, argument] = Split(value);
    if (option == "--fail") server.FailNext(method, server.MessageResult(Variant(argument).ToInt32(), method));
    if (option == "--error") server.FailNext(method, argument);
    if (option == "--delay") server.DelayNext(method, Variant(argument).ToInt32());
  }
}

int Run(const std::vector<std::string>& args) {
  Options o = Parse(args);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  auto owned = o.fixture.empty()
                   ? std::make_unique<AppServerDouble>()
                   : std::make_unique<AppServerDouble>(appserver::LoadFixture(appserver::ReadFixtureFolder(o.fixture)));
  AppServerDouble& server = *owned;
  ApplyOrders(server, o);
  if (o.trace) {
    server.SetCallObserver([](const AppServerCall& call) {
      std::fprintf(stderr, "%d %s.%s%s\n", call.connection, call.prog_id.c_str(), call.method.c_str(),
                   call.known ? "" : " (desconocido)");
    });
  }
  server.Start(o.port, o.address);
  std::cout << "ovappserver-double: escuchando en " << o.address << ":" << server.port() << std::endl;
  int signal = 0;
  sigwait(&signals, &signal);
  server.Stop();
  return 0;
}

}  // namespace
}  // namespace orvex

int main(int argc, char** argv) {
  try {
    return orvex::Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "ovappserver-double: " << e.what() << "\n";
    return 1;
  }
}
