// Messages, the progress line and the JSON writer.
#include "output.h"

#include "natreport.h"

namespace cli {

void PrintError(const std::string &message, bool usage, Command command)
{
    PrintLine(stderr, "natprobe: " + message);
    if (usage)
        fprintf(stderr, "Try 'natprobe %s--help'.\n",
                command == Command::Report ? "report "
                : command == Command::Pair ? "pair "
                                           : "");
}

void PrintWarnings(const std::vector<std::string> &warnings)
{
    for (const std::string &warning : warnings)
        PrintLine(stderr, "natprobe: warning: " + warning);
}

std::string Printable(const std::string &text)
{
    std::string out;
    for (const unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void PrintLine(FILE *stream, const std::string &line)
{
    fputs(Printable(line).c_str(), stream);
    fputc('\n', stream);
}

void PrintField(const std::string &label, const std::string &value, size_t indent)
{
    enum : size_t { kColumns = 80 };
    std::string line = label;
    line.resize(indent > label.size() ? indent : label.size() + 1, ' ');
    const std::string text = Printable(value);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.size();
        if (line.size() + (end - start) > kColumns) {
            // Break at the last space that fits; a word longer than the line is cut.
            const size_t room = kColumns > line.size() ? kColumns - line.size() : 1;
            const size_t space = text.rfind(' ', start + room);
            end = space != std::string::npos && space > start ? space : start + room;
        }
        line += text.substr(start, end - start);
        fputs(line.c_str(), stdout);
        fputc('\n', stdout);
        start = end;
        while (start < text.size() && text[start] == ' ')
            ++start;
        line.assign(indent, ' ');
    }
    if (text.empty()) {
        fputs(line.c_str(), stdout);
        fputc('\n', stdout);
    }
}

std::string SameServerMessage(const Options &options)
{
    return "server 2 (" + options.servers[1].text +
           ") is server 1 on its other address or port; it must be another host";
}

std::string LibraryStartMessage()
{
    return "the library failed to start";
}

int RunFailure(int result, const Options &options, std::string *error, bool *usage)
{
    *usage = false;
    switch (result) {
    case NATREPORT_ERR_RUNTIME:
        *error = LibraryStartMessage();
        return kExitInitFailed;
    case NATREPORT_ERR_NO_MEMORY:
        *error = "out of memory";
        return kExitFailed;
    case NATREPORT_ERR_SAME_SERVER:
        *error = SameServerMessage(options);
        *usage = true;
        return kExitUsage;
    case NATREPORT_ERR_SERVER1_RESOLVE:
        *error = "the library cannot resolve server 1 " + options.servers[0].address;
        return kExitUnresolved;
    case NATREPORT_ERR_SERVER2_RESOLVE:
        *error = "the library cannot resolve server 2 " + options.servers[1].address;
        return kExitUnresolved;
    case NATREPORT_ERR_CANCELLED:
        *error = "cancelled";
        return kExitFailed;
    case NATREPORT_ERR_SOCKET:
        // The check before the run bound the address and port: one of the run's many sockets
        // failed (a descriptor limit, say).
        *error =
            "cannot create or bind one of the run's sockets on the local address " + options.local;
        return kExitSocket;
    case NATREPORT_ERR_FAMILY:
        // The servers and the local address were resolved in one family before the run.
        *error = "the servers and the local address " + options.local + " differ in family";
        return kExitFailed;
    default:
        *error = std::string("the run failed: ") + NatReport_ErrorText(result);
        return kExitFailed;
    }
}

std::string EndpointText(const std::string &address, int port)
{
    // Only IPv6 text contains a colon: "::1" with port 80 gives "[::1]:80".
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return host + ":" + std::to_string(port);
}

void Progress::draw(const std::string &text)
{
    if (!m_enabled)
        return;
    fprintf(stderr, "\r\033[Knatprobe: %s", Printable(text).c_str());
    fflush(stderr);
    m_drawn = true;
}

void Progress::clear()
{
    if (m_drawn) {
        fputs("\r\033[K", stderr);
        fflush(stderr);
    }
    m_drawn = false;
}

void JsonWriter::put(nlohmann::ordered_json value)
{
    if (m_open.empty()) {
        m_root = std::move(value);
        return;
    }
    nlohmann::ordered_json &open = m_open.back().second;
    if (open.is_object())
        open[m_key] = std::move(value);
    else
        open.push_back(std::move(value));
}

JsonWriter &JsonWriter::key(const char *name)
{
    m_key = name;
    return *this;
}

JsonWriter &JsonWriter::string(const std::string &text)
{
    // Each byte as the character of its number, in UTF-8, which the library then escapes.
    std::string characters;
    for (const unsigned char c : text) {
        if (c < 0x80) {
            characters += static_cast<char>(c);
        } else {
            characters += static_cast<char>(0xc0 | (c >> 6));
            characters += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    put(std::move(characters));
    return *this;
}

JsonWriter &JsonWriter::number(long long value)
{
    put(value);
    return *this;
}

JsonWriter &JsonWriter::boolean(bool value)
{
    put(value);
    return *this;
}

JsonWriter &JsonWriter::null()
{
    put(nullptr);
    return *this;
}

JsonWriter &JsonWriter::beginObject()
{
    m_open.emplace_back(m_key, nlohmann::ordered_json::object());
    return *this;
}

JsonWriter &JsonWriter::endObject()
{
    close();
    return *this;
}

JsonWriter &JsonWriter::beginArray()
{
    m_open.emplace_back(m_key, nlohmann::ordered_json::array());
    return *this;
}

JsonWriter &JsonWriter::endArray()
{
    close();
    return *this;
}

void JsonWriter::close()
{
    if (m_open.empty())
        return;
    std::pair<std::string, nlohmann::ordered_json> closed = std::move(m_open.back());
    m_open.pop_back();
    m_key = closed.first;
    put(std::move(closed.second));
}

std::string JsonWriter::text() const
{
    // Compact, and ASCII only: every character above 0x7f as \uXXXX. The strings are valid UTF-8
    // by construction, so the library has nothing to refuse.
    return m_root.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

void WriteEndpoint(JsonWriter *json, const NatReportEndpoint &endpoint)
{
    if (!endpoint.known) {
        json->null();
        return;
    }
    json->beginObject().key("address").string(endpoint.address);
    json->key("port").number(endpoint.port).endObject();
}

void WriteServers(JsonWriter *json, const Options &options, const OtherAddress &server1Other,
                  const ServerFound *found)
{
    json->key("servers").beginArray();
    for (int i = 0; i < 2; ++i) {
        const Server &server = options.servers[i];
        json->beginObject().key("text");
        if (server.text.empty())
            json->null();
        else
            json->string(server.text);
        json->key("address");
        if (server.address.empty())
            json->null().key("port").null();
        else
            json->string(server.address).key("port").number(server.port);
        if (i == 0) {
            json->key("other");
            if (!server1Other.known) {
                json->null();
            } else {
                json->beginObject().key("address");
                if (server1Other.address.empty())
                    json->null();
                else
                    json->string(server1Other.address);
                json->key("port").number(server1Other.port).endObject();
            }
        }
        if (found != nullptr) {
            json->key("protocol").string(found[i].protocol).key("capabilities").beginArray();
            for (const std::string &capability : found[i].capabilities)
                json->string(capability);
            json->endArray().key("capabilities_untested").beginArray();
            for (const std::string &capability : found[i].untested)
                json->string(capability);
            json->endArray();
        }
        json->endObject();
    }
    json->endArray();
}

void PrintJson(const JsonWriter &json)
{
    fputs(json.text().c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

} // namespace cli
