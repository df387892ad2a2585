/*
 * Turns a message into JSON and posts it to the client's webhook URL. Encoding goes from the
 * message down through its attachments to their fields, all into one JsonWriter, so each helper
 * must close the objects and arrays it opens. Members left at their defaults are omitted, except
 * the message text. Transport errors and any final status but 200 come back as error texts;
 * nothing is logged or retried here.
 */
#include "tolvrane/notify/slack/client.hpp"

#include "tolvrane/base/json_writer.hpp"
#include "tolvrane/client/curl_client.hpp"

namespace tolvrane::slack {

namespace {

// Leaves out the key altogether when the value is empty, so an unset member never appears as an
// empty string.
void textMember(JsonWriter& json, const char* key, const std::string& value) {
    if (!value.empty()) json.key(key).string(value);
}

void writeField(JsonWriter& json, const Field& field) {
    json.beginObject();
    textMember(json, "title", field.Title);
    textMember(json, "value", field.Value);
    // Written only when true; a false value is expressed by the missing key.
    if (field.Short) json.key("short").boolean(true);
    json.endObject();
}

void writeAttachment(JsonWriter& json, const Attachment& a) {
    json.beginObject();
    textMember(json, "fallback", a.Fallback);
    textMember(json, "color", a.Color);
    textMember(json, "author_name", a.AuthorName);
    textMember(json, "author_link", a.AuthorLink);
    textMember(json, "author_icon", a.AuthorIcon);
    textMember(json, "title", a.Title);
    textMember(json, "title_link", a.TitleLink);
    textMember(json, "text", a.Text);
    if (!a.Fields.empty()) {
        json.key("fields").beginArray();
        for (const Field& field : a.Fields) writeField(json, field);
        json.endArray();
    }
    textMember(json, "image_url", a.ImageURL);
    textMember(json, "thumb_url", a.ThumbURL);
    textMember(json, "footer", a.Footer);
    textMember(json, "footer_icon", a.FooterIcon);
    // Zero means no time stamp was set, so the epoch itself cannot be sent.
    if (a.Ts != 0) json.key("ts").integer(a.Ts);
    json.endObject();
}

}  // namespace

std::string encodeMessage(const Message& message) {
    JsonWriter json;
    json.beginObject();
    // Written even when empty, as for a message that carries only attachments.
    json.key("text").string(message.Text);
    textMember(json, "channel", message.Channel);
    textMember(json, "username", message.UserName);
    textMember(json, "icon_url", message.IconURL);
    textMember(json, "icon_emoji", message.IconEmoji);
    if (!message.Attachments.empty()) {
        json.key("attachments").beginArray();
        for (const Attachment& attachment : message.Attachments) writeAttachment(json, attachment);
        json.endArray();
    }
    json.endObject();
    return json.take();
}

std::expected<void, std::string> Client::SendMessage(const Message& message) const {
    client::CurlRequest request;
    request.method = "POST";
    request.url = url_;
    request.headers = {"Content-Type: application/json"};
    request.body = encodeMessage(message);
    request.followRedirects = true;
    request.maxRedirects = 9;  // at most ten requests in all
    request.connectTimeoutSeconds = 30;
    request.totalTimeoutSeconds = 60;
    // A new handle for each call, so sends share no curl state and a const Client needs no lock of
    // its own.
    client::CurlHandle handle = client::newCurlHandle();
    auto response = client::performCurl(handle.get(), request);
    if (!response) return std::unexpected(client::requestError("POST", url_, response.error()));
    if (response->status != 200) {
        return std::unexpected("unexpected status code: " + std::to_string(response->status));
    }
    return {};
}

std::expected<void, std::string> Client::Simple(const std::string& text) const {
    Message message;
    message.Text = text;
    return SendMessage(message);
}

}  // namespace tolvrane::slack
