// The Sonos request texts; see sonos_request.h. Every request is laid out as
// the players' control software has always sent it: an empty line, the
// request line, the header lines, an empty line, the body and two more line
// ends (three after a URI body).
#include "devices/sonos/sonos_request.h"

#include <cstring>

#include "foundation/saturate.h"
#include "services/command_texts/command_texts.h"

namespace {

constexpr char kCrLf[] = "\r\n";
constexpr char kAvTransport[] = "AVTransport";
constexpr char kRendering[] = "RenderingControl";
constexpr char kEnvelopeNs[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char kEncodingNs[] = "http://schemas.xmlsoap.org/soap/encoding/";

// Three header sets: A in capitals with ACCEPT-ENCODING and USER-AGENT lines, B in mixed case with
// two Accept lines and its own User-Agent, C with only connection, host, length, type and action.
enum class Headers { A, B, C };

// service_type("AVTransport") gives "urn:schemas-upnp-org:service:AVTransport:1".
std::string service_type(const char* service) { return std::string("urn:schemas-upnp-org:service:") + service + ":1"; }

// One argument of a short body, written as <name>value</name> with the value inserted as it
// stands.
struct Arg {
  const char* name;
  std::string value;
};

// Body form S: a SOAP 1.1 envelope around the action and its arguments.
std::string body_short(const char* service, const char* action, std::initializer_list<Arg> args) {
  // For Pause the middle reads <u:Pause
  // xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"><InstanceID>0</InstanceID></u:Pause>,
  // with the arguments in the order given.
  std::string b = std::string("<s:Envelope xmlns:s=\"") + kEnvelopeNs + "\" s:encodingStyle=\"" + kEncodingNs +
                  "\"><s:Body><u:" + action + " xmlns:u=\"" + service_type(service) + "\">";
  for (const Arg& a : args) b += std::string("<") + a.name + ">" + a.value + "</" + a.name + ">";
  return b + "</u:" + action + "></s:Body></s:Envelope>";
}

// Body form L: with the XML declaration and the schema name spaces, as an
// older control library sent next and previous.
std::string body_long(const char* action, const char* prefix) {
  // With prefix "namesp34" and action "Previous" the tag is "namesp34:Previous"; the body always
  // names AVTransport and carries instance 0.
  const std::string tag = std::string(prefix) + ":" + action;
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
             "xmlns:xsi=\"http://www.w3.org/1999/XMLSchema-instance\" xmlns:SOAP-ENC=\"") +
         kEncodingNs + "\" xmlns:SOAP-ENV=\"" + kEnvelopeNs +
         "\" xmlns:xsd=\"http://www.w3.org/1999/XMLSchema\" SOAP-ENV:encodingStyle=\"" + kEncodingNs +
         "\"><SOAP-ENV:Body><" + tag + " xmlns:" + prefix + "=\"" + service_type(kAvTransport) +
         "\"><InstanceID xsi:type=\"xsd:int\">0</InstanceID></" + tag + "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string request(Headers set, const char* service, const char* action, const std::string& host_port,
                    const std::string& body, const char* tail) {
  // Counts the body only: the tail's line ends follow it outside the declared length, so the
  // length fits the body whatever the tail.
  const std::string length = std::to_string(body.size());
  // Quoted in the header, as in "urn:schemas-upnp-org:service:RenderingControl:1#SetMute" between
  // double quotes, in every header set.
  const std::string soap_action = "\"" + service_type(service) + "#" + action + "\"";
  // The text begins with a line end, that is an empty line before the POST line.
  std::string r = kCrLf;
  r += std::string("POST /MediaRenderer/") + service + "/Control HTTP/1.1" + kCrLf;
  switch (set) {
    case Headers::A:
      r += std::string("CONNECTION: close") + kCrLf;
      r += std::string("ACCEPT-ENCODING: gzip") + kCrLf;
      r += "HOST: " + host_port + kCrLf;
      r += std::string(
               "USER-AGENT: Linux UPnP/1.0 Sonos/22.0-64240 (WDCR:Microsoft Windows NT 5.1.2600 Service "
               "Pack 3)") +
           kCrLf;
      r += "CONTENT-LENGTH: " + length + kCrLf;
      r += std::string("CONTENT-TYPE: text/xml; charset=\"utf-8\"") + kCrLf;
      r += "SOAPACTION: " + soap_action + kCrLf;
      break;
    case Headers::B:
      r += std::string("Connection: close") + kCrLf;
      r += std::string("Accept: text/xml") + kCrLf;
      r += std::string("Accept: multipart/*") + kCrLf;
      r += "Host: " + host_port + kCrLf;
      r += std::string("User-Agent: SOAP::Lite/Perl/0.55") + kCrLf;
      r += "Content-Length: " + length + kCrLf;
      r += std::string("Content-Type: text/xml; charset=utf-8") + kCrLf;
      r += "SOAPAction: " + soap_action + kCrLf;
      break;
    case Headers::C:
      r += std::string("CONNECTION: close") + kCrLf;
      r += "HOST: " + host_port + kCrLf;
      r += "CONTENT-LENGTH: " + length + kCrLf;
      r += std::string("CONTENT-TYPE: text/xml; charset=\"utf-8\"") + kCrLf;
      r += "SOAPACTION: " + soap_action + kCrLf;
      break;
  }
  // The lone line end closes the headers; then come the body and the tail of two or three more
  // line ends.
  return r + kCrLf + body + tail;
}

constexpr char kTail[] = "\r\n\r\n";
constexpr char kUriTail[] = "\r\n\r\n\r\n";

}  // namespace

int sonos_volume(double value) {
  // saturate_cast keeps out-of-range values from overflowing int; then 150.7 gives 100, -2.5 gives
  // 0 and 42.9 gives 42.
  const int v = qv::saturate_cast<int>(value);
  return v < 0 ? 0 : (v > 100 ? 100 : v);
}

bool sonos_build_request(int32_t cmd, const std::string& host_port, int volume, const std::string& option,
                         std::string& out) {
  // Built once per call and shared by the cases that need them.
  const Arg instance0{"InstanceID", "0"};
  const Arg instance1{"InstanceID", "1"};
  const Arg master{"Channel", "Master"};
  switch (cmd) {
    case kSonosPause:
      out =
          request(Headers::A, kAvTransport, "Pause", host_port, body_short(kAvTransport, "Pause", {instance0}), kTail);
      return true;
    case kSonosPlay:
      out = request(Headers::A, kAvTransport, "Play", host_port,
                    body_short(kAvTransport, "Play", {instance0, {"Speed", "1"}}), kTail);
      return true;
    case kSonosMute:
    // Mute and unmute share one request; only DesiredMute differs, "1" or "0".
    case kSonosUnmute:
      out = request(
          Headers::A, kRendering, "SetMute", host_port,
          body_short(kRendering, "SetMute", {instance0, master, {"DesiredMute", cmd == kSonosMute ? "1" : "0"}}),
          kTail);
      return true;
    case kSonosSetVolume:
      out = request(Headers::A, kRendering, "SetVolume", host_port,
                    body_short(kRendering, "SetVolume", {instance0, master, {"DesiredVolume", std::to_string(volume)}}),
                    kTail);
      return true;
    case kSonosPlayUri:
      // The option is the whole body, sent unchanged, so CONTENT-LENGTH is the option's length;
      // the tail here has three line ends.
      out = request(Headers::A, kAvTransport, "SetAVTransportURI", host_port, option, kUriTail);
      return true;
    case kSonosQueueUri:
      out = request(Headers::A, kAvTransport, "AddURIToQueue", host_port, option, kUriTail);
      return true;
    case kSonosPrevious:
      // Previous and next use the long body with header set B, each with its own prefix.
      out = request(Headers::B, kAvTransport, "Previous", host_port, body_long("Previous", "namesp34"), kTail);
      return true;
    case kSonosNext:
      out = request(Headers::B, kAvTransport, "Next", host_port, body_long("Next", "namesp36"), kTail);
      return true;
    // Each request moves the volume by 3 up or down, with header set C.
    case kSonosVolumeUp:
    case kSonosVolumeDown:
      // The players have always been sent instance 1 here.
      out = request(Headers::C, kRendering, "SetRelativeVolume", host_port,
                    body_short(kRendering, "SetRelativeVolume",
                               {instance1, master, {"Adjustment", cmd == kSonosVolumeUp ? "3" : "-3"}}),
                    kTail);
      return true;
    default:
      // Own requests (7) and any other number: out is left untouched.
      return false;
  }
}

SonosOwnResult sonos_own_request(const std::string& option, const std::string& host_port, std::string& out) {
  if (option.empty()) return SonosOwnResult::kEmpty;
  // Only the two-character sequence backslash n is replaced, each by a single line feed.
  std::string text = replace_all(option, "\\n", "\n");
  const std::size_t at_s = text.find("%s");
  const std::size_t at_d = text.find("%d");
  // Both placeholders are needed; only the first of each is replaced, so a later "%s" or "%d"
  // stays in the text.
  if (at_s == std::string::npos || at_d == std::string::npos) return SonosOwnResult::kMissingPlaceholder;
  // Lengths of the option as configured, before the line feed replacement, and of host_port: an
  // option of 200 characters and a host_port of 13 give "213".
  const std::string length = std::to_string(option.size() + host_port.size());
  // The later one first, so the position of the earlier one stays valid.
  if (at_s > at_d) {
    text.replace(at_s, 2, host_port);
    text.replace(at_d, 2, length);
  } else {
    text.replace(at_d, 2, length);
    text.replace(at_s, 2, host_port);
  }
  // out is written only on kOk.
  out = std::move(text);
  return SonosOwnResult::kOk;
}
