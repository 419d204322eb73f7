#include "api/http/SharedAnswer.h"

#include <algorithm>
#include <vector>

namespace quarnel::api::http {

namespace {

// The shared answers alive on this thread: a handful at most, one per route that shares.
std::vector<const SharedAnswer*>& liveAnswers()
{
    thread_local std::vector<const SharedAnswer*> answers;
    return answers;
}

} // namespace

SharedAnswer::SharedAnswer()
{
    liveAnswers().push_back(this);
}

SharedAnswer::~SharedAnswer()
{
    std::vector<const SharedAnswer*>& answers = liveAnswers();
    answers.erase(std::remove(answers.begin(), answers.end(), this), answers.end());
}

QByteArray SharedAnswer::body(quint64 generation, const std::function<QByteArray()>& build)
{
    if (!m_built || m_generation != generation) {
        // Let go of the old bytes first: the connections still sending them keep their own reference.
        m_body = {};
        m_body = build();
        m_generation = generation;
        m_built = true;
    }
    return m_body;
}

const QByteArray* SharedAnswer::find(const char* data, qint64 size)
{
    for (const SharedAnswer* answer : liveAnswers()) {
        if (answer->m_built && answer->m_body.constData() == data && answer->m_body.size() == size)
            return &answer->m_body;
    }
    return nullptr;
}

} // namespace quarnel::api::http
