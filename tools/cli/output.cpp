// Messages, the progress line and the JSON writer.
#include "output.h"

namespace cli {

void PrintError(const std::string &message, bool usage, Command command)
{
    PrintLine(stderr, "natprobe: " + message);
    if (usage)
        fprintf(stderr, "Try 'natprobe %s--help'.\n", command == Command::Report ? "report " : "");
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

std::string EndpointText(const std::string &address, int port)
{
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

void JsonWriter::separate()
{
    if (m_needComma)
        m_text += ',';
    m_needComma = false;
}

JsonWriter &JsonWriter::key(const char *name)
{
    string(name);
    m_text += ':';
    m_needComma = false;
    return *this;
}

JsonWriter &JsonWriter::string(const std::string &text)
{
    separate();
    m_text += '"';
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            m_text += '\\';
            m_text += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            m_text += escaped;
        } else {
            m_text += static_cast<char>(c);
        }
    }
    m_text += '"';
    m_needComma = true;
    return *this;
}

JsonWriter &JsonWriter::number(long long value)
{
    separate();
    m_text += std::to_string(value);
    m_needComma = true;
    return *this;
}

JsonWriter &JsonWriter::boolean(bool value)
{
    separate();
    m_text += value ? "true" : "false";
    m_needComma = true;
    return *this;
}

JsonWriter &JsonWriter::null()
{
    separate();
    m_text += "null";
    m_needComma = true;
    return *this;
}

JsonWriter &JsonWriter::beginObject()
{
    separate();
    m_text += '{';
    return *this;
}

JsonWriter &JsonWriter::endObject()
{
    m_text += '}';
    m_needComma = true;
    return *this;
}

JsonWriter &JsonWriter::beginArray()
{
    separate();
    m_text += '[';
    return *this;
}

JsonWriter &JsonWriter::endArray()
{
    m_text += ']';
    m_needComma = true;
    return *this;
}

void WriteServers(JsonWriter *json, const Options &options, const OtherAddress &server1Other)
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
