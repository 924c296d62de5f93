#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Bytes received from a peer and not yet consumed. Readers consume from the
// front by moving an offset; the consumed prefix is dropped once per read
// (compact), so taking many small frames off one read costs no copying.
class InputBuffer
{
public:
    void append(QByteArrayView chunk) { data_.append(chunk.data(), chunk.size()); }
    // Unconsumed bytes; valid until the next append or compact.
    QByteArrayView view() const { return QByteArrayView(data_).sliced(offset_); }
    // Writable access to the unconsumed bytes, for unmasking in place.
    char *mutableData() { return data_.data() + offset_; }
    qsizetype size() const { return data_.size() - offset_; }
    bool isEmpty() const { return size() == 0; }
    void consume(qsizetype n) { offset_ += n; }
    void compact()
    {
        if (offset_ == 0)
            return;
        data_.remove(0, offset_);
        offset_ = 0;
    }

private:
    QByteArray data_;
    qsizetype offset_ = 0;
};
