/*
 * Plain data types for a Slack message and a client that posts it. A caller fills a Message, adds
 * attachments with their fields, and passes it to SendMessage, or uses Simple for bare text.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tolvrane::slack {

struct Field {
    std::string Title;
    std::string Value;
    bool Short = false;
};

// Members left empty, or zero for Ts, are omitted from the encoded message.
struct Attachment {
    std::string Fallback;
    std::string Color;
    std::string AuthorName;
    std::string AuthorLink;
    std::string AuthorIcon;
    std::string Title;
    std::string TitleLink;
    std::string Text;
    std::vector<Field> Fields;
    std::string ImageURL;
    std::string ThumbURL;
    std::string Footer;
    std::string FooterIcon;
    int64_t Ts = 0;
};

struct Message {
    std::string Text;
    std::string Channel;
    std::string UserName;
    std::string IconURL;
    std::string IconEmoji;
    std::vector<Attachment> Attachments;

    // Takes the attachment by value and moves it in, so changes the caller makes afterwards to its
    // own copy have no effect.
    void AddAttachment(Attachment attachment) { Attachments.push_back(std::move(attachment)); }
};

// The message as Slack's incoming webhooks read it.
std::string encodeMessage(const Message& message);

// Posts messages to one Slack incoming-webhook URL.
class Client {
  public:
    explicit Client(std::string url) : url_(std::move(url)) {}

    std::expected<void, std::string> SendMessage(const Message& message) const;
    std::expected<void, std::string> Simple(const std::string& text) const;

  private:
    std::string url_;
};

}  // namespace tolvrane::slack
