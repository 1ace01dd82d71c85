// ovsysinfo-call: makes one call of the system-information protocol and
// prints the answer, so that administrators can see what the service says.
// It does not check the service's state first: it is the tool to use when
// that check fails.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/text.h"
#include "sysinfo/protocol/Lib_SysInfo.h"
#include "sysinfo/protocol/sysinfo_client.h"
#include "sysinfo/protocol/sysinfo_settings.h"

namespace {

using namespace orvex;

constexpr const char* kUsage =
    "Uso: ovsysinfo-call [--admin] [--port N] [--out NOMBRE] OPERACION [NOMBRE=VALOR ...]\n"
    "\n"
    "Llama a la operación OPERACION del servicio \"Svr_SysInfo\" del Servicio de Información\n"
    "del Sistema (con --admin, del servicio \"Svc_SysAdmin\") y escribe en la salida estándar\n"
    "el valor \"Result\" de la respuesta tal como llega, sin agregar un salto de línea al final.\n"
    "Un valor lógico se escribe True o False; una lista de servicios, una línea \"Nombre=True\"\n"
    "o \"Nombre=False\" por servicio, cada una terminada en salto de línea.\n"
    "\n"
    "Opciones:\n"
    "  --admin        llama al servicio \"Svc_SysAdmin\"\n"
    "  --port N       usa el puerto N en lugar del de Services.Ini\n"
    "  --out NOMBRE   escribe el parámetro de salida NOMBRE (por ejemplo OutPutParams) en lugar\n"
    "                 de \"Result\"\n"
    "  --help         muestra esta ayuda\n"
    "\n"
    "Los nombres de operaciones y parámetros no distinguen mayúsculas.\n"
    "Cada parámetro de entrada de la operación se da una vez como NOMBRE=VALOR y se convierte a\n"
    "su tipo: Integer (número decimal), Boolean (True, False, 1 o 0) o texto. En VALOR, \\r, \\n\n"
    "y \\t son retorno de carro, salto de línea y tabulador, y \\\\ es una barra invertida; otra\n"
    "barra invertida queda como está. NOMBRE=@ARCHIVO toma el valor del archivo, sin cambios;\n"
    "NOMBRE=@@texto da el valor \"@texto\".\n"
    "\n"
    "La dirección, el puerto y la clave se leen de Services.Ini, sección [SysInfoService].\n"
    "\n"
    "Estado de salida: 0 cuando llegó una respuesta (también un texto \"SysInfoException=\"),\n"
    "1 cuando la llamada falló (el motivo va a la salida de errores), 2 por un error de uso.\n";

constexpr size_t kMaxFileValue = 16u << 20;

// A mistake in the command line; main prints it with the usage, status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Arguments {
  bool admin = false;
  std::optional<uint16_t> port;
  std::optional<std::string> out;
  std::string operation;
  std::vector<std::string> params;  // NAME=VALUE
};

uint16_t ParsePort(const std::string& text) {
  long long number = 0;
  if (!ParseInt(text, number) || number < 1 || number > 65535) {
    throw UsageError("Puerto no válido: " + text);
  }
  return static_cast<uint16_t>(number);
}

Arguments ParseArguments(const std::vector<std::string>& args) {
  Arguments parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto next = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError("Falta el valor de " + arg);
      return args[++i];
    };
    if (arg == "--admin") {
      parsed.admin = true;
    } else if (arg == "--port") {
      parsed.port = ParsePort(next());
    } else if (arg == "--out") {
      parsed.out = next();
    } else if (arg.rfind("--", 0) == 0) {
      throw UsageError("Opción desconocida: " + arg);
    } else if (parsed.operation.empty()) {
      parsed.operation = arg;
    } else {
      parsed.params.push_back(arg);
    }
  }
  if (parsed.operation.empty()) throw UsageError("Falta la operación.");
  return parsed;
}

// \r, \n, \t and \\ become their characters; any other backslash stays.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      char e = text[i + 1];
      const char* replacement = e == 'r' ? "\r" : e == 'n' ? "\n" : e == 't' ? "\t" : e == '\\' ? "\\" : nullptr;
      if (replacement) {
        out += replacement;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string ReadValueFile(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw UsageError("No fue posible leer el archivo " + file + ": " + std::strerror(errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      throw UsageError("No fue posible leer el archivo " + file + ": " + std::strerror(error));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > kMaxFileValue) {
      ::close(fd);
      throw UsageError("El archivo " + file + " es demasiado grande para un parámetro.");
    }
  }
  ::close(fd);
  return content;
}

// The text of a VALUE: from a file for "@FILE", "@" + rest for "@@...".
std::string ValueText(const std::string& value) {
  if (value.rfind("@@", 0) == 0) return Unescape(value.substr(1));
  if (value.rfind("@", 0) == 0) return ReadValueFile(value.substr(1));
  return Unescape(value);
}

Value Convert(const ParamDecl& decl, const std::string& text) {
  switch (decl.type) {
    case ParamType::kString:
      return text;
    case ParamType::kWidestring:
      return Utf8ToUtf16(text);
    case ParamType::kInteger: {
      long long number = 0;
      if (!ParseInt(text, number) || number < INT32_MIN || number > INT32_MAX) {
        throw UsageError("El parámetro " + std::string(decl.name) + " debe ser un número entero: " + text);
      }
      return static_cast<int32_t>(number);
    }
    case ParamType::kBoolean:
      if (EqualsNoCase(text, "True") || text == "1") return true;
      if (EqualsNoCase(text, "False") || text == "0") return false;
      throw UsageError("El parámetro " + std::string(decl.name) + " debe ser True, False, 1 o 0: " + text);
    case ParamType::kServiceList:
      break;
  }
  throw UsageError("El parámetro " + std::string(decl.name) + " no se puede dar en la línea de órdenes.");
}

// The in parameters of `operation`, in declared order, from NAME=VALUE.
std::vector<Value> InParameters(const OperationDecl& operation, const std::vector<std::string>& params) {
  std::vector<std::optional<std::string>> texts(operation.in.size());
  for (const std::string& param : params) {
    size_t eq = param.find('=');
    if (eq == std::string::npos) throw UsageError("Se esperaba NOMBRE=VALOR: " + param);
    std::string name = param.substr(0, eq);
    size_t index = 0;
    while (index < operation.in.size() && !EqualsNoCase(operation.in[index].name, name)) ++index;
    if (index == operation.in.size()) {
      throw UsageError("La operación " + std::string(operation.name) + " no tiene el parámetro " + name);
    }
    if (texts[index]) throw UsageError("Parámetro repetido: " + name);
    texts[index] = ValueText(param.substr(eq + 1));
  }
  std::vector<Value> values;
  for (size_t i = 0; i < operation.in.size(); ++i) {
    if (!texts[i]) throw UsageError("Falta el parámetro " + std::string(operation.in[i].name));
    values.push_back(Convert(operation.in[i], *texts[i]));
  }
  return values;
}

// The index of the response value to print.
size_t OutputIndex(const OperationDecl& operation, const std::optional<std::string>& out) {
  if (operation.one_way()) {
    if (out) throw UsageError("La operación " + std::string(operation.name) + " no tiene respuesta.");
    return 0;
  }
  if (!out) return 0;
  std::vector<ParamDecl> response = operation.ResponseParams();
  for (size_t i = 0; i < response.size(); ++i) {
    if (EqualsNoCase(response[i].name, *out)) return i;
  }
  throw UsageError("La operación " + std::string(operation.name) + " no tiene el parámetro de salida " + *out);
}

std::string Printable(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* wide = std::get_if<std::u16string>(&value)) return Utf16ToUtf8(*wide);
  if (const auto* number = std::get_if<int32_t>(&value)) return std::to_string(*number);
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "True" : "False";
  std::string lines;
  for (const Service& service : std::get<ServiceList>(value)) {
    lines += service.Name + "=" + (service.Start ? "True" : "False") + "\n";
  }
  return lines;
}

std::string ConnectHost(const std::string& listen_address) {
  if (listen_address == "0.0.0.0") return "127.0.0.1";
  if (listen_address == "::") return "::1";
  return listen_address;
}

// The operation of that name in `service`, without regard to case.
const OperationDecl* FindOperationNoCase(std::string_view service, const std::string& name) {
  for (const OperationDecl& operation : FindService(service)->operations) {
    if (EqualsNoCase(operation.name, name)) return &operation;
  }
  return nullptr;
}

int Run(const std::vector<std::string>& args) {
  Arguments parsed = ParseArguments(args);
  std::string_view service = parsed.admin ? kSvcSysAdmin : kSvrSysInfo;
  const OperationDecl* operation = FindOperationNoCase(service, parsed.operation);
  if (!operation) {
    throw UsageError("El servicio " + std::string(service) + " no tiene la operación " + parsed.operation);
  }
  std::vector<Value> in = InParameters(*operation, parsed.params);
  size_t index = OutputIndex(*operation, parsed.out);

  SysInfoSettings settings = LoadSysInfoSettings(false);
  for (const std::string& problem : settings.problems) std::cerr << problem << "\n";
  SysInfoClientOptions options = ClientOptionsFrom(settings);
  options.host = ConnectHost(settings.listen_address);
  if (parsed.port) options.port = *parsed.port;

  std::vector<Value> answer;
  try {
    answer = CallSysInfo(options, service, operation->name, std::move(in));
  } catch (const SysInfoError& e) {
    std::cerr << "El Servicio de Información del Sistema respondió con un error (" << e.error_class()
              << "): " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "La llamada falló: " << e.what() << "\n";
    return 1;
  }
  if (!operation->one_way()) {
    std::string text = Printable(answer.at(index));
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  try {
    return Run(args);
  } catch (const UsageError& e) {
    std::cerr << e.what() << "\n\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "La llamada falló: " << e.what() << "\n";
    return 1;
  }
}
