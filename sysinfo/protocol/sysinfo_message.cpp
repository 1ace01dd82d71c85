#include "sysinfo/protocol/sysinfo_message.h"

#include <cstring>

namespace orvex {

namespace {

constexpr char kMagic[4] = {'O', 'V', 'S', 'I'};
constexpr uint8_t kVersion = 1;
// Error texts are cut to this length, so a handler's long message never
// makes a response larger than the frame bound.
constexpr size_t kMaxErrorText = 64u << 10;

const char kTruncated[] = "Mensaje incompleto.";
const char kBadLength[] = "Longitud fuera de rango en el mensaje.";

bool IsPrintableName(std::string_view name) {
  for (char c : name) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// ---- Writing ----

class Writer {
 public:
  void Byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) Byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Name(std::string_view name) {
    if (name.size() > kMaxNameLength || !IsPrintableName(name)) {
      throw MessageError("Nombre no válido en el mensaje.");
    }
    Byte(static_cast<uint8_t>(name.size()));
    out_.append(name);
  }
  void Text(std::string_view text) {
    if (text.size() > kMaxMessageSize) throw MessageError("Mensaje demasiado grande.");
    U32(static_cast<uint32_t>(text.size()));
    out_.append(text);
  }
  void Value(const orvex::Value& value) {
    Byte(static_cast<uint8_t>(TypeOf(value)));
    std::visit([this](const auto& v) { Put(v); }, value);
  }
  std::string Take() {
    if (out_.size() > kMaxMessageSize) throw MessageError("Mensaje demasiado grande.");
    return std::move(out_);
  }
  void Raw(const char* data, size_t size) { out_.append(data, size); }

 private:
  void Put(const std::string& s) { Text(s); }
  void Put(const std::u16string& s) {
    if (s.size() > kMaxMessageSize / 2) throw MessageError("Mensaje demasiado grande.");
    U32(static_cast<uint32_t>(s.size()));
    for (char16_t c : s) {
      Byte(static_cast<uint8_t>(c & 0xFF));
      Byte(static_cast<uint8_t>(c >> 8));
    }
  }
  void Put(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void Put(bool v) { Byte(v ? 1 : 0); }
  void Put(const ServiceList& list) {
    if (list.size() > kMaxServiceListLength) throw MessageError(kBadLength);
    U32(static_cast<uint32_t>(list.size()));
    for (const Service& s : list) {
      Text(s.Name);
      Byte(s.Start ? 1 : 0);
    }
  }

  std::string out_;
};

// ---- Reading ----

// Reads fields from the front of the bytes; every length is checked against
// what remains before anything is allocated.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  uint8_t Byte() {
    Need(1);
    uint8_t b = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  uint32_t U32() {
    Need(4);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(rest_[i])} << (8 * i);
    rest_.remove_prefix(4);
    return v;
  }
  std::string_view Bytes(size_t n) {
    std::string_view s = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return s;
  }
  std::string Name() {
    size_t n = Byte();
    if (n > kMaxNameLength) throw MessageError("Nombre no válido en el mensaje.");
    if (n > rest_.size()) throw MessageError(kTruncated);
    std::string_view name = Bytes(n);
    if (!IsPrintableName(name)) throw MessageError("Nombre no válido en el mensaje.");
    return std::string(name);
  }
  std::string Text() {
    uint32_t n = U32();
    if (n > rest_.size()) throw MessageError(kBadLength);
    return std::string(Bytes(n));
  }
  orvex::Value Value(ParamType type) {
    switch (type) {
      case ParamType::kString: return Text();
      case ParamType::kWidestring: return Wide();
      case ParamType::kInteger: return static_cast<int32_t>(U32());
      case ParamType::kBoolean: return Bool();
      case ParamType::kServiceList: return List();
    }
    throw MessageError("Tipo de valor desconocido en el mensaje.");
  }
  bool AtEnd() const { return rest_.empty(); }

 private:
  void Need(size_t n) const {
    if (rest_.size() < n) throw MessageError(kTruncated);
  }
  std::u16string Wide() {
    uint32_t units = U32();
    if (units > rest_.size() / 2) throw MessageError(kBadLength);
    std::u16string s(units, u'\0');
    for (uint32_t i = 0; i < units; ++i) {
      s[i] = static_cast<char16_t>(static_cast<uint8_t>(rest_[2 * i]) |
                                   (static_cast<uint8_t>(rest_[2 * i + 1]) << 8));
    }
    rest_.remove_prefix(size_t{units} * 2);
    return s;
  }
  bool Bool() {
    uint8_t b = Byte();
    if (b > 1) throw MessageError("Valor lógico no válido en el mensaje.");
    return b == 1;
  }
  ServiceList List() {
    uint32_t count = U32();
    // Each element takes at least 5 bytes (empty name and the flag).
    if (count > kMaxServiceListLength || count > rest_.size() / 5) {
      throw MessageError(kBadLength);
    }
    ServiceList list;
    list.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      Service s;
      s.Name = Text();
      s.Start = Bool();
      list.push_back(std::move(s));
    }
    return list;
  }

  std::string_view rest_;
};

const OperationDecl& RequireOperation(std::string_view service, std::string_view operation) {
  if (FindService(service) == nullptr) {
    throw MessageError("Servicio desconocido: " + std::string(service) + ".");
  }
  const OperationDecl* op = FindOperation(service, operation);
  if (op == nullptr) {
    throw MessageError("Operación desconocida: " + std::string(service) + "." +
                       std::string(operation) + ".");
  }
  return *op;
}

// The operation a message is about, checked against the message's kind.
const OperationDecl* OperationOf(const Message& m) {
  if (m.library != kLibSysInfoName) {
    throw MessageError("Biblioteca desconocida: " + m.library + ".");
  }
  std::string_view name = m.name;
  if (m.kind == MessageKind::kError && m.service.empty() && name.empty()) return nullptr;
  if (m.kind == MessageKind::kResponse) {
    if (!name.ends_with(kResponseSuffix)) {
      throw MessageError("Respuesta sin nombre de respuesta: " + m.name + ".");
    }
    name.remove_suffix(kResponseSuffix.size());
  }
  const OperationDecl& op = RequireOperation(m.service, name);
  bool fits = true;
  switch (m.kind) {
    case MessageKind::kRequest:
    case MessageKind::kResponse: fits = !op.one_way(); break;
    case MessageKind::kOneWayRequest: fits = op.one_way(); break;
    case MessageKind::kError: break;
  }
  if (!fits) {
    throw MessageError("Tipo de mensaje incorrecto para la operación " + std::string(op.name) +
                       ".");
  }
  return &op;
}

// Reads the parameters, requiring exactly `decl` in order.
std::vector<Parameter> ReadParams(Reader& in, const std::vector<ParamDecl>& decl,
                                  std::string_view operation) {
  size_t count = in.Byte();
  if (count != decl.size()) {
    throw MessageError("Número de parámetros incorrecto en " + std::string(operation) +
                       ": se esperaban " + std::to_string(decl.size()) + " y llegaron " +
                       std::to_string(count) + ".");
  }
  std::vector<Parameter> params;
  for (const ParamDecl& expected : decl) {
    std::string name = in.Name();
    if (name != expected.name) {
      throw MessageError("Parámetro inesperado en " + std::string(operation) + ": se esperaba " +
                         Quoted(expected.name) + " y llegó " + Quoted(name) + ".");
    }
    uint8_t tag = in.Byte();
    if (tag != static_cast<uint8_t>(expected.type)) {
      throw MessageError("Tipo incorrecto del parámetro " + Quoted(name) + " en " +
                         std::string(operation) + ": se esperaba " +
                         std::string(ParamTypeName(expected.type)) + ".");
    }
    params.push_back({std::move(name), in.Value(expected.type)});
  }
  return params;
}

std::vector<Parameter> NameValues(const std::vector<ParamDecl>& decl, std::vector<Value> values,
                                  std::string_view operation) {
  if (values.size() != decl.size()) {
    throw MessageError("Número de parámetros incorrecto en " + std::string(operation) +
                       ": se esperaban " + std::to_string(decl.size()) + " y llegaron " +
                       std::to_string(values.size()) + ".");
  }
  std::vector<Parameter> params;
  for (size_t i = 0; i < decl.size(); ++i) {
    if (TypeOf(values[i]) != decl[i].type) {
      throw MessageError("Tipo incorrecto del parámetro " + Quoted(decl[i].name) + " en " +
                         std::string(operation) + ": se esperaba " +
                         std::string(ParamTypeName(decl[i].type)) + ".");
    }
    params.push_back({std::string(decl[i].name), std::move(values[i])});
  }
  return params;
}

std::string SafeErrorClass(std::string_view error_class) {
  if (error_class.empty() || error_class.size() > kMaxNameLength ||
      !IsPrintableName(error_class)) {
    return std::string(kGenericErrorClass);
  }
  return std::string(error_class);
}

}  // namespace

ParamType TypeOf(const Value& value) { return static_cast<ParamType>(value.index() + 1); }

std::string EncodeMessage(const Message& m) {
  Writer out;
  out.Raw(kMagic, sizeof kMagic);
  out.Byte(kVersion);
  out.Byte(static_cast<uint8_t>(m.kind));
  out.Name(m.library);
  out.Name(m.service);
  out.Name(m.name);
  if (m.kind == MessageKind::kError) {
    out.Name(m.error_class);
    out.Text(m.error_message);
    return out.Take();
  }
  if (m.params.size() > kMaxParams) throw MessageError("Demasiados parámetros en el mensaje.");
  out.Byte(static_cast<uint8_t>(m.params.size()));
  for (const Parameter& p : m.params) {
    out.Name(p.name);
    out.Value(p.value);
  }
  return out.Take();
}

Message DecodeMessage(std::string_view bytes) {
  if (bytes.size() > kMaxMessageSize) throw MessageError("Mensaje demasiado grande.");
  Reader in(bytes);
  if (bytes.size() < sizeof kMagic) throw MessageError(kTruncated);
  if (std::memcmp(in.Bytes(sizeof kMagic).data(), kMagic, sizeof kMagic) != 0) {
    throw MessageError("Mensaje no reconocido.");
  }
  if (in.Byte() != kVersion) throw MessageError("Versión de mensaje no soportada.");
  Message m;
  uint8_t kind = in.Byte();
  if (kind < 1 || kind > 4) throw MessageError("Tipo de mensaje desconocido.");
  m.kind = static_cast<MessageKind>(kind);
  m.library = in.Name();
  m.service = in.Name();
  m.name = in.Name();
  const OperationDecl* op = OperationOf(m);
  if (m.kind == MessageKind::kError) {
    m.error_class = in.Name();
    m.error_message = in.Text();
  } else {
    bool response = m.kind == MessageKind::kResponse;
    m.params = ReadParams(in, response ? op->ResponseParams() : op->in, m.name);
  }
  if (!in.AtEnd()) throw MessageError("Datos sobrantes al final del mensaje.");
  return m;
}

Message MakeRequest(std::string_view service, std::string_view operation,
                    std::vector<Value> in) {
  const OperationDecl& op = RequireOperation(service, operation);
  Message m;
  m.kind = op.one_way() ? MessageKind::kOneWayRequest : MessageKind::kRequest;
  m.service = std::string(service);
  m.name = std::string(operation);
  m.params = NameValues(op.in, std::move(in), operation);
  return m;
}

Message MakeResponse(std::string_view service, std::string_view operation,
                     std::vector<Value> values) {
  const OperationDecl& op = RequireOperation(service, operation);
  if (op.one_way()) {
    throw MessageError("La operación " + std::string(operation) + " no tiene respuesta.");
  }
  Message m;
  m.kind = MessageKind::kResponse;
  m.service = std::string(service);
  m.name = std::string(operation) + std::string(kResponseSuffix);
  m.params = NameValues(op.ResponseParams(), std::move(values), operation);
  return m;
}

Message MakeErrorResponse(std::string_view service, std::string_view operation,
                          std::string_view error_class, std::string_view message) {
  Message m;
  m.kind = MessageKind::kError;
  m.service = std::string(service);
  m.name = std::string(operation);
  m.error_class = SafeErrorClass(error_class);
  m.error_message = std::string(message.substr(0, kMaxErrorText));
  return m;
}

std::vector<Value> ValuesOf(const Message& message) {
  std::vector<Value> values;
  for (const Parameter& p : message.params) values.push_back(p.value);
  return values;
}

}  // namespace orvex
